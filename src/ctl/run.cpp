#include "ctl/run.h"

#include <ostream>

#include <fmt/format.h>

#include "bus/uuid.h"
#include "ctl/command_line.h"
#include "ctl/commands.h"
#include "ctl/exchange.h"
#include "ctl/help.h"
#include "ctl/output.h"

namespace vlbodvar::ctl {
namespace {

int UsageError(std::ostream& err, const std::string& text, const std::string& command) {
  err << "vlbctl: " << text << "\n" << UsageLine(command);
  return kExitUsage;
}

// --help in any place, or "help [COMMAND]".
int Help(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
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
  return UsageError(err, fmt::format("unknown command \"{}\"", name), "");
}

void PrintJson(std::ostream& out, const bus::ZentMessage& message) {
  auto json = message.SerializeToJson();
  out << (json ? *json : std::string("{}")) << "\n";
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Connector& connector, const common::Clock& clock) {
  auto line = ParseCommandLine(args);
  if (!line) return UsageError(err, line.error().Message(), "");
  const GlobalOptions& options = line->options;
  const std::vector<std::string>& words = line->words;
  if (line->help || (!words.empty() && words[0] == "help")) return Help(words, out, err);
  if (words.empty()) {
    err << MainHelp();
    return kExitUsage;
  }
  if (words[0] == "config" && words.size() >= 2 && words[1] == "list") {
    if (words.size() != 2) return UsageError(err, "config list takes no arguments", "config");
    out << RenderSettings();
    return kExitOk;
  }

  auto built = BuildRequest(words);
  if (!built) return UsageError(err, built.error().Message(), words[0]);
  Request request = std::move(*built);
  auto broker = ResolveBroker(options);
  if (!broker) return UsageError(err, broker.error().Message(), words[0]);

  auto transport = connector.Connect(*broker, options.timeout);
  if (!transport) {
    err << fmt::format("vlbctl: cannot reach the broker at {}: {}\n", broker->Endpoint(),
                       transport.error().Message());
    return kExitUnreachable;
  }
  struct Disconnect {
    bus::transport::Transport& transport;
    ~Disconnect() { transport.Stop(); }
  } disconnect{**transport};

  const std::string response_topic = PrivateResponseTopic(bus::NewUUID());
  request.message.ResponseToTopic = response_topic;
  request.message.Source = "vlbctl";
  if (options.verbose) {
    err << "> " << request.topic << "\n> ";
    PrintJson(err, request.message);
  }

  const auto started = clock.Monotonic();
  const auto print = [&](const bus::ZentMessage& answer) {
    if (options.json) {
      PrintJson(out, answer);
    } else {
      out << Render(request.show, request.label, answer, clock.Monotonic() - started);
    }
    out.flush();
  };
  // Discovery prints one table at the end; every other command prints answers as they come.
  const bool streaming = options.json || request.collect != Collect::kDiscovery;
  ExchangeResult result =
      Exchange(**transport, clock, request, response_topic, options.timeout,
               streaming ? std::function<void(const bus::ZentMessage&)>(print) : nullptr);
  if (result.error) {
    err << fmt::format("vlbctl: broker at {}: {}\n", broker->Endpoint(), result.error.Message());
    return kExitUnreachable;
  }
  if (!streaming && !result.answers.empty()) out << RenderDiscovery(result.answers);

  int status = kExitOk;
  for (const bus::ZentMessage& answer : result.answers) {
    Verdict verdict = Judge(answer);
    if (!verdict.failed) continue;
    err << "vlbctl: " << verdict.error << "\n";
    status = kExitFailed;
  }
  if (!result.complete) {
    const std::string waited = common::FormatDuration(options.timeout);
    if (result.answers.empty()) {
      err << fmt::format("vlbctl: no answer within {}\n", waited);
    } else {
      err << fmt::format("vlbctl: the answer was not complete within {}\n", waited);
    }
    return kExitNoAnswer;
  }
  return status;
}

}  // namespace vlbodvar::ctl
