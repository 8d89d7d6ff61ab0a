/*
 * Turns vlbctl's argument list into a CommandLine in one left-to-right pass: flags set fields of
 * GlobalOptions, options with a value take it from after "=" or from the next argument, and the
 * remaining arguments collect in order as the command words. The first malformed option ends the
 * pass with an error for the user, and no later argument is looked at.
 */
#include "ctl/command_line.h"

#include <charconv>

#include <fmt/format.h>

#include "ctl/suggest.h"

namespace vlbodvar::ctl {
namespace {

common::Result<int> ParsePort(const std::string& text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars takes no sign or spaces, and the end check refuses trailing text, so "8080" gives
  // 8080, while "80x", "+80" and "0" all fail.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return common::Errorf("invalid port \"{}\": expected a number from 1 to 65535", text);
  }
  return port;
}

common::Result<common::Duration> ParseTimeout(const std::string& text) {
  auto duration = common::ParseDuration(text);
  if (!duration) return common::Wrapf(duration.error(), "invalid --timeout");
  // A duration that parses but is zero or negative, as "0s", is refused with its own message.
  if (*duration <= common::Duration::zero()) {
    return common::Errorf("invalid --timeout \"{}\": it must be positive", text);
  }
  return *duration;
}

}  // namespace

common::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  GlobalOptions& o = line.options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words after "--", empty arguments, a lone "-" and anything that does not begin with "-" are
    // command words, kept in order.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      line.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      line.help = true;
      continue;
    }
    if (arg == "--version") {
      line.version = true;
      continue;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--wait") {
      o.wait = true;
      continue;
    }
    if (arg == "--pretty") {
      o.pretty = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Options with a value, as "-H host", "--timeout 5s" or "--timeout=5s".
    std::string name = arg;
    std::optional<std::string> value;
    // Only a long option is split, at its first "=": "--timeout=5s" gives name "--timeout" and
    // value "5s", while "-p=80" stays whole and so matches no option with a value.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const bool takes_value = name == "-H" || name == "--host" || name == "-p" || name == "--port" ||
                             name == "-u" || name == "--user" || name == "-P" ||
                             name == "--password" || name == "-c" || name == "--config" ||
                             name == "--timeout";
    // Flags are matched before this point, so a global flag after the command, as in "app start x
    // --json", still sets the option; only names that are no global option fall through here.
    if (!takes_value) {
      // After the command, an unknown option is the command's own (or a negative number).
      if (!line.words.empty()) {
        line.words.push_back(arg);
        continue;
      }
      return common::Errorf(
          "unknown option {}{}", arg,
          DidYouMean(arg, {"--host", "--port", "--user", "--password", "--config", "--timeout",
                           "--json", "--pretty", "--wait", "--verbose", "--help", "--version"}));
    }
    if (!value) {
      if (i + 1 >= args.size()) return common::Errorf("option {} needs a value", name);
      // The next argument is taken as the value whatever it looks like, so "-u -x" sets the user
      // to "-x".
      value = args[++i];
    }
    if (name == "-H" || name == "--host") {
      if (value->empty()) return common::Error("option -H needs a host name");
      o.host = *value;
    } else if (name == "-p" || name == "--port") {
      auto port = ParsePort(*value);
      if (!port) return port.error();
      o.port = *port;
    } else if (name == "-u" || name == "--user") {
      o.user = *value;
    } else if (name == "-P" || name == "--password") {
      o.password = *value;
    } else if (name == "-c" || name == "--config") {
      if (value->empty()) return common::Error("option -c needs a directory");
      o.config_dir = *value;
    } else {
      // Only --timeout can reach this branch, since takes_value admits no other name.
      auto timeout = ParseTimeout(*value);
      if (!timeout) return timeout.error();
      o.timeout = *timeout;
    }
  }
  return line;
}

}  // namespace vlbodvar::ctl
