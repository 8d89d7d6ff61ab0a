#include "internal/system/exec.h"

#include <string_view>

#include "common/text.h"

namespace vlbodvar::internal::system {

command::Output Exec(packages::PackageTools& tools, const std::string& program,
                     const std::vector<std::string>& arguments, std::stop_token stop) {
  command::Output result = tools.Run(program, arguments, std::move(stop));
  result.output = std::string(common::TrimSpace(result.output));
  if (result.error) result.error = common::Error::Wrap(result.output, result.error);
  return result;
}

common::Error Run(packages::PackageTools& tools, std::ostream& writer, const std::string& program,
                  const std::vector<std::string>& arguments) {
  command::Output result = tools.Run(program, arguments);
  writer << result.output;
  writer.flush();
  return result.error;
}

}  // namespace vlbodvar::internal::system
