#include "internal/system/exec.h"

#include <string_view>

namespace vlbodvar::internal::system {
namespace {

std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

command::Output Exec(command::Executor& executor, const std::string& program,
                     const std::vector<std::string>& arguments) {
  command::Output result = executor.Run(program, arguments);
  result.output = Trim(result.output);
  if (result.error) result.error = common::Error::Wrap(result.output, result.error);
  return result;
}

common::Error Run(command::Executor& executor, std::ostream& writer, const std::string& program,
                  const std::vector<std::string>& arguments) {
  command::Output result = executor.Run(program, arguments);
  writer << result.output;
  writer.flush();
  return result.error;
}

}  // namespace vlbodvar::internal::system
