#include "command/deadlines.h"

#include <array>
#include <string_view>

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;

constexpr common::Duration kServiceControl = 2min;
constexpr common::Duration kLongJob = 60min;
constexpr common::Duration kOther = 10min;
// The backup tool packs and uploads, or downloads and unpacks, all of the hub's data.
constexpr common::Duration kBackupTool = 2h;
constexpr std::string_view kBackupToolName = "backup-restore";

constexpr std::array<std::string_view, 2> kServiceTools = {"systemctl", "svc"};
constexpr std::array<std::string_view, 8> kLongJobs = {
    "apt-get",      "apt",      "dpkg",       "vl-installsigned",
    "self-upgrade", "aptitude", "vl-apt-get", "vl-dpkg"};

// sudo's short options that take the next argument as their value.
constexpr std::string_view kSudoValueOptions = "CDgprtTuU";

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list) {
    if (entry == name) return true;
  }
  return false;
}

}  // namespace

std::string EffectiveProgram(const std::string& name, const std::vector<std::string>& arguments) {
  if (BaseName(name) != "sudo") return name;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") return i + 1 < arguments.size() ? arguments[i + 1] : name;
    if (argument.size() < 2 || argument[0] != '-') return argument;
    if (argument[1] == '-') continue;  // long options are written --name=value
    // In a cluster such as "-nu root", the first value option takes the rest of the cluster or,
    // when nothing follows it, the next argument.
    for (size_t letter = 1; letter < argument.size(); ++letter) {
      if (kSudoValueOptions.find(argument[letter]) == std::string_view::npos) continue;
      if (letter + 1 == argument.size()) ++i;
      break;
    }
  }
  return name;
}

common::Duration DefaultDeadline(const std::string& name,
                                 const std::vector<std::string>& arguments) {
  const std::string program = EffectiveProgram(name, arguments);
  const std::string_view base = BaseName(program);
  if (base == kBackupToolName) return kBackupTool;
  if (Contains(kServiceTools, base)) return kServiceControl;
  if (Contains(kLongJobs, base)) return kLongJob;
  return kOther;
}

common::Duration StopAllowance() {
  return std::chrono::seconds(3);
}

common::Error EndedByStop(const std::string& program) {
  return common::Errorf("\"{}\" was ended by a stop of the program", program);
}

common::Duration HelperAllowance() {
  return std::chrono::seconds(1);
}

}  // namespace vlbodvar::command
