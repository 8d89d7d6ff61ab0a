#include "internal/system/exec.h"

#include "command/deadlines.h"

#include <string_view>

#include "common/text.h"

namespace vlbodvar::internal::system {

command::Output Exec(command::Executor& executor, const std::string& program,
                     const std::vector<std::string>& arguments, std::stop_token stop) {
  command::Output result =
      stop.stop_possible()
          ? executor.RunUntilStopped(std::move(stop), command::StopAllowance(), program, arguments)
          : executor.Run(program, arguments);
  result.output = std::string(common::TrimSpace(result.output));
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
