/*
 * Runs one vlbctl invocation from its words to an exit status. Run first handles the cases that
 * need no broker: completion, version and help. Config list and watch each have their own loop.
 * Any other command is built into a request, sent on a new private response topic, printed as
 * Exchange delivers its answers, and judged with Judge. Each path that connects holds a
 * Disconnect, so the transport is stopped on every return.
 */
#include "ctl/run.h"

#include <map>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "bus/uuid.h"
#include "ctl/command_line.h"
#include "ctl/commands.h"
#include "ctl/completion.h"
#include "ctl/exchange.h"
#include "ctl/help.h"
#include "ctl/output.h"
#include "ctl/suggest.h"
#include "ctl/version.h"
#include "ctl/watch.h"

namespace vlbodvar::ctl {
namespace {

// The operation lock's refusal, as the daemon's updater routes report it.
constexpr const char* kBusyText = "another operation is already running";

// Prints the error and the usage line of command (the general one for "") and returns kExitUsage,
// so callers can return its result directly.
int UsageError(std::ostream& err, const std::string& text, const std::string& command) {
  err << "vlbctl: " << text << "\n" << UsageLine(command);
  return kExitUsage;
}

// --help in any place, or "help [COMMAND]".
int Help(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // words[0] is either the command that carried --help or "help" itself, whose next word names the
  // command. "vlbctl help ping" and "vlbctl ping --help" show the same page.
  std::string name = words.empty() ? "" : words[0];
  if (name == "help") name = words.size() > 1 ? words[1] : "";
  if (name.empty()) {
    out << MainHelp();
    return kExitOk;
  }
  if (const CommandHelp* help = FindCommandHelp(name)) {
    out << CommandHelpText(*help);
    return kExitOk;
  }
  // An unknown name gets a suggestion and the general usage line.
  return UsageError(
      err, fmt::format("unknown command \"{}\"{}", name, DidYouMean(name, CommandNames())), "");
}

void PrintJson(std::ostream& out, const bus::ZentMessage& message) {
  auto json = message.SerializeToJson();
  // A message that cannot be serialized prints as {}, so it still takes one line.
  out << (json ? *json : std::string("{}")) << "\n";
}

// `vlbctl __complete WORD... CURRENT`: one candidate a line.
int Complete(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return kExitOk;
  // The last word is the one being completed and the words before it are context; with no words,
  // nothing is printed.
  const std::vector<std::string> before(args.begin(), args.end() - 1);
  for (const std::string& word : CompletionCandidates(before, args.back())) out << word << "\n";
  return kExitOk;
}

// The broker connection for `command`, or the exit status when there is none.
struct Connection {
  // A null transport means the connection failed, and status then holds its exit code.
  bus::transport::TransportPtr transport;
  BrokerSettings broker;
  int status = kExitOk;
};

Connection Connect(const GlobalOptions& options, const std::string& command, Connector& connector,
                   std::ostream& err) {
  Connection connection;
  // Broker settings that cannot be resolved are a command-line error (kExitUsage). A broker that
  // cannot be reached gives kExitUnreachable and names its endpoint.
  auto broker = ResolveBroker(options);
  if (!broker) {
    connection.status = UsageError(err, broker.error().Message(), command);
    return connection;
  }
  connection.broker = *broker;
  auto transport = connector.Connect(*broker, options.timeout);
  if (!transport) {
    err << fmt::format("vlbctl: cannot reach the broker at {}: {}\n", broker->Endpoint(),
                       transport.error().Message());
    connection.status = kExitUnreachable;
    return connection;
  }
  connection.transport = *transport;
  return connection;
}

struct Disconnect {
  bus::transport::Transport& transport;
  ~Disconnect() { transport.Stop(); }
};

// What to say when the wait ended without the (whole) answer.
std::string NoAnswerText(const Request& request, const GlobalOptions& options, bool any_answer) {
  // Gives the likeliest reason, checked in this order: a partial answer; a locking command sent
  // without --wait, which a busy daemon skips silently; a locking command waiting its turn; an
  // update run with nothing to change; then plain silence.
  const std::string waited = common::FormatDuration(options.timeout);
  if (any_answer) return fmt::format("the answer was not complete within {}", waited);
  if (request.takes_lock && !options.wait) {
    return "no answer: the daemon may be busy with another operation; retry with --wait";
  }
  if (request.takes_lock) {
    return fmt::format(
        "no answer within {}; the daemon runs the command once the operation before it ends",
        waited);
  }
  if (request.collect == Collect::kUpdateRun) {
    return fmt::format("no answer within {}: with nothing to change the daemon sends no report",
                       waited);
  }
  return fmt::format("no answer within {}", waited);
}

// `config list`: every setting with the value the daemon gives for it.
int ConfigList(const GlobalOptions& options, Connector& connector, const common::Clock& clock,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted) {
  Connection connection = Connect(options, "config", connector, err);
  if (!connection.transport) return connection.status;
  Disconnect disconnect{*connection.transport};

  // One response topic and one deadline serve every setting. Each request gets only the time left,
  // clamped at zero, so the whole list takes at most --timeout.
  const std::string response_topic = PrivateResponseTopic(bus::NewUUID());
  const auto deadline = clock.Monotonic() + options.timeout;
  std::map<std::string, std::string> values;
  int status = kExitOk;
  for (const SettingInfo& setting : Settings()) {
    auto request = BuildRequest({"config", "get", setting.name});
    if (!request) return UsageError(err, request.error().Message(), "config");
    request->message.Source = "vlbctl";
    const common::Duration left = deadline - clock.Monotonic();
    ExchangeResult result = Exchange(*connection.transport, clock, *request, response_topic,
                                     std::max(left, common::Duration::zero()), {}, interrupted);
    if (result.error) {
      err << fmt::format("vlbctl: broker at {}: {}\n", connection.broker.Endpoint(),
                         result.error.Message());
      return kExitUnreachable;
    }
    // An interrupt or a missing answer ends the whole list. A refused setting is reported, sets
    // the status to failed and leaves ? in its row while the loop goes on.
    if (result.interrupted) return kExitInterrupted;
    if (!result.complete) {
      err << "vlbctl: " << NoAnswerText(*request, options, false) << "\n";
      return kExitNoAnswer;
    }
    const bus::ZentMessage& answer = result.answers.front();
    if (options.json) PrintJson(out, answer);
    const Verdict verdict = Judge(answer);
    if (verdict.failed) {
      err << fmt::format("vlbctl: {}: {}\n", setting.name, verdict.error);
      status = kExitFailed;
      continue;
    }
    auto text = answer.GetStringValue();
    values[setting.name] = text ? *text : "?";
  }
  // With --json the envelopes printed above are the whole output.
  if (!options.json) out << RenderSettings(values);
  return status;
}

int WatchCommand(const std::vector<std::string>& words, const GlobalOptions& options,
                 Connector& connector, const common::Clock& clock, std::ostream& out,
                 std::ostream& err, const std::atomic<bool>* interrupted) {
  // The pattern is checked before connecting, so a bad pattern never touches the broker.
  auto pattern = WatchPattern({words.begin() + 1, words.end()});
  if (!pattern) return UsageError(err, pattern.error().Message(), "watch");
  Connection connection = Connect(options, "watch", connector, err);
  if (!connection.transport) return connection.status;
  Disconnect disconnect{*connection.transport};
  // Without a way to be interrupted it follows until the process ends.
  std::atomic<bool> never{false};
  if (common::Error e = Watch(*connection.transport, clock, *pattern, options.json, out,
                              interrupted != nullptr ? *interrupted : never)) {
    err << fmt::format("vlbctl: broker at {}: {}\n", connection.broker.Endpoint(), e.Message());
    return kExitUnreachable;
  }
  return kExitOk;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Connector& connector, const common::Clock& clock, const std::atomic<bool>* interrupted) {
  // The completion script's words are the user's, options included: no parsing.
  if (!args.empty() && args[0] == kCompleteCommand) {
    // Everything after the marker goes to completion without parsing.
    return Complete({args.begin() + 1, args.end()}, out);
  }
  auto line = ParseCommandLine(args);
  if (!line) return UsageError(err, line.error().Message(), "");
  const GlobalOptions& options = line->options;
  const std::vector<std::string>& words = line->words;
  // --version wins over --help and over any command.
  if (line->version) {
    out << "vlbctl " << Version() << "\n";
    return kExitOk;
  }
  if (line->help || (!words.empty() && words[0] == "help")) return Help(words, out, err);
  // No command at all prints the main help to standard error and exits with the usage status.
  if (words.empty()) {
    err << MainHelp();
    return kExitUsage;
  }
  // config list sends one config get per setting, so it does not go through a single BuildRequest.
  if (words[0] == "config" && words.size() >= 2 && words[1] == "list") {
    if (words.size() != 2) return UsageError(err, "config list takes no arguments", "config");
    return ConfigList(options, connector, clock, out, err, interrupted);
  }
  if (words[0] == "watch") {
    return WatchCommand(words, options, connector, clock, out, err, interrupted);
  }

  auto built = BuildRequest(words);
  if (!built) return UsageError(err, built.error().Message(), words[0]);
  Request request = std::move(*built);
  if (options.wait) AskToWait(request.message);

  Connection connection = Connect(options, words[0], connector, err);
  if (!connection.transport) return connection.status;
  Disconnect disconnect{*connection.transport};

  // A new UUID gives each run its own response topic.
  const std::string response_topic = PrivateResponseTopic(bus::NewUUID());
  request.message.ResponseToTopic = response_topic;
  request.message.Source = "vlbctl";
  if (options.verbose) {
    err << "> " << request.topic << "\n> ";
    PrintJson(err, request.message);
  }

  const auto started = clock.Monotonic();
  // Elapsed is measured from just before Exchange starts, so ping's time covers the whole round
  // trip.
  const auto print = [&](const bus::ZentMessage& answer) {
    if (options.json) {
      PrintJson(out, answer);
    } else {
      out << Render(request.show, request.label, answer, clock.Monotonic() - started,
                    options.pretty);
    }
    out.flush();
  };
  // Discovery prints one table at the end; every other command prints answers as they come.
  const bool streaming = options.json || request.collect != Collect::kDiscovery;
  ExchangeResult result = Exchange(
      *connection.transport, clock, request, response_topic, options.timeout,
      streaming ? std::function<void(const bus::ZentMessage&)>(print) : nullptr, interrupted);
  if (result.error) {
    err << fmt::format("vlbctl: broker at {}: {}\n", connection.broker.Endpoint(),
                       result.error.Message());
    return kExitUnreachable;
  }
  // Discovery answers that were not streamed print once, as one sorted table, and nothing is
  // printed when none came.
  if (!streaming && !result.answers.empty()) out << RenderDiscovery(result.answers);

  int status = kExitOk;
  bool busy = false;
  for (const bus::ZentMessage& answer : result.answers) {
    // The app report of an app operation says how the whole operation went.
    if (request.collect == Collect::kAppOperation && answer.Type == kUpdateReportType) continue;
    // Every failed answer is reported, not just the first. A refusal naming the operation lock
    // marks the run as busy.
    Verdict verdict = Judge(answer);
    if (!verdict.failed) continue;
    err << "vlbctl: " << verdict.error << "\n";
    busy = busy || verdict.error.find(kBusyText) != std::string::npos;
    status = kExitFailed;
  }
  if (busy && !options.wait) {
    err << "vlbctl: the daemon is busy with another operation; retry with --wait\n";
  }
  // An interrupt wins over every other status, then a missing or partial answer, even after
  // failures were printed.
  if (result.interrupted) {
    err << "vlbctl: interrupted; the daemon finishes what it has started\n";
    return kExitInterrupted;
  }
  if (!result.complete) {
    err << "vlbctl: " << NoAnswerText(request, options, !result.answers.empty()) << "\n";
    return kExitNoAnswer;
  }
  return status;
}

}  // namespace vlbodvar::ctl
