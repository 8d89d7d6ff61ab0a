/*
 * Runs package tools through packages::PackageTools in two ways: with the output gathered in
 * memory (Exec, Run) or with the output sent to an open file (RunToFile, ExecThroughFile).
 * ExecThroughFile makes an unnamed temporary file and lets the tool write into it. It then rewinds
 * and reads the whole file, and closes the descriptor after the read on every path past its
 * creation. Exec and ExecThroughFile both trim the output and put that trimmed output in front of
 * any error.
 */
#include "internal/system/exec.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "command/deadlines.h"
#include "common/files.h"
#include "common/text.h"

namespace vlbodvar::internal::system {
namespace exec_detail {

// A file in the temporary directory that has no name, so it vanishes with its descriptor.
common::Result<int> OpenUnnamedTempFile() {
  // temp_directory_path reports failure through ec instead of throwing, and any failure falls back
  // to /tmp.
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  // O_TMPFILE takes the directory itself and creates a file with no directory entry; mode 0600
  // limits it to this user.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/vlbodvar-run-XXXXXX";
  // mkostemp rewrites the six X characters in place, hence the writable path.data(); the unlink
  // right after leaves the descriptor as the file's only reference.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return common::OsError("create a temporary file in", dir, errno);
  ::unlink(path.c_str());
  return fd;
}

// Everything written to `fd` from its start.
common::Result<std::string> ReadBack(int fd) {
  // The tool's writes may have moved the offset, so it is rewound before reading starts at byte
  // zero.
  if (::lseek(fd, 0, SEEK_SET) < 0) return common::OsError("seek", "the output file", errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return common::OsError("read", "the output file", errno);
    }
  }
}

}  // namespace exec_detail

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

common::Error RunToFile(packages::PackageTools& tools, int fd, const std::string& program,
                        const std::vector<std::string>& arguments) {
  return tools.RunToFile(fd, program, arguments, {}, {}).error;
}

command::Output ExecThroughFile(packages::PackageTools& tools, const std::string& program,
                                const std::vector<std::string>& arguments, std::stop_token stop) {
  command::Output result;
  auto fd = exec_detail::OpenUnnamedTempFile();
  if (!fd) {
    result.error = common::Error::Wrap("", fd.error());
    return result;
  }
  command::Output run =
      tools.RunToFile(*fd, program, arguments, std::move(stop), command::StopAllowance());
  auto text = exec_detail::ReadBack(*fd);
  ::close(*fd);
  // When the read back fails, the output stays empty.
  if (text) result.output = std::string(common::TrimSpace(*text));
  // A run error wins over a read-back error, so a failed run is reported as such even when its
  // output could not be read.
  result.error = run.error ? run.error : text.error();
  if (result.error) result.error = common::Error::Wrap(result.output, result.error);
  return result;
}

}  // namespace vlbodvar::internal::system
