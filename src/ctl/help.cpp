/*
 * Holds vlbctl's help texts in one table of CommandHelp entries and builds every help page from
 * it: the main page for --help, the page of one command, and the one-line usage printed after a
 * command-line error. The table is built once, on the first call, and returned by reference, so
 * the pointers FindCommandHelp returns stay valid for the whole run. The main page takes each
 * entry's summary and first example in table order. A command page wraps its details at 78 columns
 * with Wrap.
 */
#include "ctl/help.h"

#include <fmt/format.h>

#include "ctl/commands.h"

namespace vlbodvar::ctl {
namespace {

// `text` broken at blanks into lines of at most `width` characters.
std::string Wrap(const std::string& text, size_t width) {
  // column counts the characters on the output line being built; it restarts at 0 after each
  // inserted line feed.
  std::string out;
  size_t column = 0;
  size_t start = 0;
  while (start < text.size()) {
    // Words end at each single blank. Two blanks in a row yield an empty word, so the extra blank
    // is kept. A word longer than width stays whole on a line of its own.
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // A word that would push the line past width starts a new line instead of taking a blank; the
    // first word of a line always goes in. Example with width 5: "aa bb cc" gives "aa" (column 2),
    // then 2+1+2=5 fits as "aa bb", then 5+1+2=8 does not, so the result is "aa bb\ncc".
    if (column > 0 && column + 1 + word.size() > width) {
      out += "\n";
      column = 0;
    } else if (column > 0) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
    // Skips the blank after the word. After the last word end is text.size(), so start passes the
    // end and the loop stops.
    start = end + 1;
  }
  return out;
}

// Puts separator between words, not before the first: {"start","stop"} with "|" gives
// "start|stop". It builds the app synopsis and the log-level list from the lists the command code
// defines.
std::string JoinWords(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

}  // namespace

const std::vector<CommandHelp>& CommandHelps() {
  // A function-local static, so AppOperations and LogLevels are called on the first call and not
  // at program start. Every later call gets the same vector. The order here is the order of the
  // commands and examples in MainHelp. Each entry needs at least one example, because MainHelp
  // takes the first one.
  static const std::vector<CommandHelp> helps = {
      {"discover",
       "",
       "list the apps that answer a discovery request",
       "Sends \"cmd.discovery.request\" on the discovery topic and prints every app that answers "
       "within a moment of the first answer: name, type, full name, version and instance.",
       {"vlbctl discover"}},
      {"ping",
       "",
       "check that the daemon answers",
       "Sends \"cmd.ping.request\" and prints how long the answer took.",
       {"vlbctl ping", "vlbctl -H 192.168.1.20 --timeout 2s ping"}},
      {"app",
       JoinWords(AppOperations(), "|") + " NAME",
       "control an app's service or package",
       "Sends \"cmd.app.ctrl\" with the app and the operation and prints the result and the app's "
       "service state (active, inactive, not-found). An install or update also prints the "
       "update run as it goes: the planned changes, each change as it starts and ends, the "
       "executed report and the app's versions. Exits with 1 when the operation failed. While "
       "another change of the system runs, the daemon skips every operation but status without "
       "an answer; --wait makes it wait for its turn instead. An install can take minutes: give "
       "a long --timeout.",
       {"vlbctl app status bexmo", "vlbctl app restart bexmo",
        "vlbctl --timeout 10m app install lumra", "vlbctl --wait app restart bexmo"}},
      {"config",
       "list | get KEY | set KEY VALUE",
       "read or change one of the daemon's settings",
       "\"config list\" prints the settings that can be read and changed by message with their "
       "current values and meaning. \"config get\" prints a setting's value (durations in the form "
       "1h30m0s), \"config set\" changes it "
       "and prints the value as the daemon stored it. Durations are written as in the settings "
       "file: 90m, 1h30m, 45s.",
       {"vlbctl config list", "vlbctl config get task_check_interval",
        "vlbctl config set task_check_interval 30m",
        "vlbctl config set auto_update_strategy latest"}},
      {"log-level",
       "[LEVEL]",
       "read or change the daemon's log level",
       "Without LEVEL prints the stored level; with it (" + JoinWords(LogLevels(), ", ") +
           ") changes the running daemon's level at once and stores it.",
       {"vlbctl log-level", "vlbctl log-level debug"}},
      {"timezone",
       "[NAME]",
       "read or set the hub's time zone name",
       "Without NAME prints the stored zone (empty while none is known); with it stores an IANA "
       "zone name such as Europe/Oslo. The empty name means UTC.",
       {"vlbctl timezone", "vlbctl timezone Europe/Oslo"}},
      {"versions",
       "",
       "print the version report",
       "Sends \"cmd.app.get_version\" and prints the managed packages as a table: name, status, "
       "installed version and the version an update would install.",
       {"vlbctl versions", "vlbctl versions --json"}},
      {"check-updates",
       "",
       "fetch a fresh manifest and print the version report",
       "Sends \"cmd.app.check_updates\": the daemon asks the cloud for the manifest first, then "
       "answers with the version report, printed as by \"versions\".",
       {"vlbctl check-updates", "vlbctl --timeout 1m check-updates"}},
      {"software-update",
       "",
       "install the available updates now",
       "Sends \"cmd.gateway.software_update\" and prints the update run as it goes: the planned "
       "report, each change (install or uninstall, package and version) as it starts and as it "
       "ends, the executed report and the version report. Exits with 1 when a change failed. An "
       "update installs packages and can take minutes: give a long --timeout. When there is "
       "nothing to change the daemon sends no report at all, so the command ends with the "
       "timeout (status 3). While another operation runs the daemon refuses the update; --wait "
       "makes it wait for its turn.",
       {"vlbctl --timeout 15m software-update", "vlbctl --wait --timeout 30m software-update"}},
      {"watch",
       "[TYPE-PATTERN]",
       "follow the daemon's events and reports",
       "Prints each message the daemon sends (state, update reports and progress, version "
       "reports, app reports, errors, user notifications; its answers to every app too) as one "
       "line: time, type and what it says, until Ctrl-C. TYPE-PATTERN keeps the types it "
       "matches: * and ? as in the shell; without them, the types that begin with it. --json "
       "prints each envelope as one line of JSON.",
       {"vlbctl watch", "vlbctl watch evt.gateway", "vlbctl --json watch 'evt.*_report'"}},
      {"send",
       "TYPE [--serv S] [--topic T] [--val-t VT] [--val JSON]",
       "send any Zent command and print its answer",
       "Sends a message of type TYPE (service \"vlbodvar\" and the daemon's command topic unless "
       "given) and prints the first answer. --val is JSON, read as the value type --val-t gives "
       "(\"object\" when only --val is given, \"null\" without a value). --pretty indents the "
       "answer's value.",
       {"vlbctl send cmd.ping.request",
        "vlbctl send cmd.systemos.get_system_report --timeout 30s --pretty",
        "vlbctl send cmd.app.ctrl --val-t str_map --val '{\"app\":\"bexmo\",\"op\":\"status\"}'"}},
  };
  return helps;
}

// Linear search by exact name. It returns a pointer into the static table, or nullptr for an
// unknown or empty name.
const CommandHelp* FindCommandHelp(const std::string& name) {
  for (const CommandHelp& help : CommandHelps()) {
    if (help.name == name) return &help;
  }
  return nullptr;
}

// The options and exit statuses are fixed text; only the command and example sections come from
// the table.
std::string MainHelp() {
  std::string text =
      "Usage: vlbctl [options] COMMAND [ARGS]\n"
      "\n"
      "Asks the hub's system-management daemon (vlbodvar) over the hub's MQTT broker, waits for\n"
      "the answer and prints it.\n"
      "\n"
      "Options:\n"
      "  -H HOST            broker host (default 127.0.0.1)\n"
      "  -p PORT            broker port (default 1883)\n"
      "  -u USER            broker user name\n"
      "  -P PASSWORD        broker password\n"
      "  -c DIR             take the broker address, user and password from DIR/config.json\n"
      "                     (the daemon's settings file); -H, -p, -u and -P override them\n"
      "  --timeout DURATION how long to wait for the answer (default 10s; e.g. 500ms, 1m30s)\n"
      "  --json             print the answer envelopes as JSON, one per line\n"
      "  --pretty           indent an answer shown as JSON (send)\n"
      "  --wait             while another operation runs, wait for it instead of being\n"
      "                     skipped (app operations, software-update, check-updates, send)\n"
      "  -v                 also print the request (to standard error)\n"
      "  -h, --help         this text; \"vlbctl COMMAND --help\" explains one command\n"
      "  --version          print vlbctl's version\n"
      "\n"
      "Commands:\n";
  for (const CommandHelp& help : CommandHelps()) {
    // Names are left-aligned in 16 columns. A name of 16 or more characters is not cut and is
    // followed by a single blank.
    text += fmt::format("  {:<16} {}\n", help.name, help.summary);
  }
  text +=
      "\n"
      "Examples:\n";
  for (const CommandHelp& help : CommandHelps()) {
    // Only each command's first example appears here; the command's own page lists all of them.
    text += fmt::format("  {}\n", help.examples.front());
  }
  text +=
      "\n"
      "Exit status:\n"
      "  0  answered and successful\n"
      "  1  answered with an error report or a failed operation (the error on standard error)\n"
      "  2  bad command line\n"
      "  3  no answer within the timeout (a busy daemon skips locked operations silently)\n"
      "  4  the broker could not be reached\n"
      "  130  interrupted (Ctrl-C) before the answer; the daemon finishes what it started\n";
  return text;
}

std::string CommandHelpText(const CommandHelp& help) {
  // An empty synopsis also drops the blank after the name, so "discover" gives "Usage: vlbctl
  // [options] discover" with no trailing blank.
  std::string text = fmt::format("Usage: vlbctl [options] {}{}{}\n\n{}\n\n{}\n\nExamples:\n",
                                 help.name, help.synopsis.empty() ? "" : " ", help.synopsis,
                                 help.summary, Wrap(help.details, 78));
  for (const std::string& example : help.examples) text += "  " + example + "\n";
  text += "\n\"vlbctl --help\" lists the options and exit statuses.\n";
  return text;
}

std::string UsageLine(const std::string& command) {
  // Gives the same usage line as CommandHelpText for a known command. Run passes an empty name for
  // errors that belong to no command, and that falls to the general line.
  if (const CommandHelp* help = FindCommandHelp(command)) {
    return fmt::format("Usage: vlbctl [options] {}{}{}\n", help->name,
                       help->synopsis.empty() ? "" : " ", help->synopsis);
  }
  return "Usage: vlbctl [options] COMMAND [ARGS]   (vlbctl --help lists the commands)\n";
}

}  // namespace vlbodvar::ctl
