/*
 * Implements `vlbctl watch`. WatchPattern takes the type pattern from the arguments. Watch
 * registers a uniquely named queue with the transport and subscribes to the event, notification
 * and all-response topics. It then takes from the queue in 100 ms slices until the interruption
 * flag is set. A message is written only if it passes FromTheDaemon and TypeMatches, either as its
 * JSON envelope or as a timed WatchLine, with a flush after each. A scope guard unregisters and
 * closes the queue on every return.
 */
#include "ctl/watch.h"

#include <fnmatch.h>
#include <time.h>

#include <ostream>

#include <fmt/format.h>

#include "bus/uuid.h"
#include "ctl/commands.h"
#include "ctl/output.h"

namespace vlbodvar::ctl {
namespace {

// How often the follower looks at the interruption flag while nothing arrives.
constexpr auto kWatchPollSlice = std::chrono::milliseconds(100);
// Room for a burst (a version report, many progress events) while the screen is slow.
constexpr size_t kWatchQueueSlots = 1024;

}  // namespace

common::Result<std::string> WatchPattern(const std::vector<std::string>& args) {
  if (args.size() > 1) return common::Error("wrong number of arguments for \"watch\"");
  return args.empty() ? std::string("*") : args[0];
}

bool TypeMatches(const std::string& pattern, const std::string& type) {
  // Without "*", "?" or "[" the pattern is a plain prefix; with any of them, including a bracket
  // class, fnmatch decides.
  if (pattern.find_first_of("*?[") == std::string::npos) return type.rfind(pattern, 0) == 0;
  return fnmatch(pattern.c_str(), type.c_str(), 0) == 0;
}

bool FromTheDaemon(const bus::Message& message) {
  // A message without a payload has no source or type to check.
  if (!message.Payload) return false;
  if (message.Topic == kEventTopic) return true;
  // Any app's response topic begins with "pt:j1/mt:rsp/", so only the payload source separates the
  // daemon's answers from others'.
  return message.Payload->Source == kDaemonService &&
         (message.Topic == kNotificationTopic || message.Topic.rfind("pt:j1/mt:rsp/", 0) == 0);
}

std::string WatchLine(const bus::ZentMessage& message, std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  localtime_r(&seconds, &local);
  // One line per message: a text of several lines (joined errors) is joined with "; ".
  std::string summary;
  for (const char c : Summary(message)) {
    if (c == '\n') {
      summary += "; ";
    } else {
      summary += c;
    }
  }
  return fmt::format("{:02}:{:02}:{:02}  {}{}{}\n", local.tm_hour, local.tm_min, local.tm_sec,
                     message.Type, summary.empty() ? "" : "  ", summary);
}

common::Error Watch(bus::transport::Transport& transport, const common::Clock& clock,
                    const std::string& pattern, bool json, std::ostream& out,
                    const std::atomic<bool>& interrupted) {
  // The UUID keeps two watchers, or a rerun, from sharing one channel name.
  const std::string queue_name = "vlbctl-watch-" + bus::NewUUID();
  auto queue = bus::transport::NewMessageCh(kWatchQueueSlots);
  transport.RegisterChannel(queue_name, queue);
  // The guard holds the name by reference, so queue_name must be declared before it. It is created
  // before subscribing, so a failed subscription still unregisters.
  struct Unregister {
    bus::transport::Transport& transport;
    const std::string& name;
    bus::transport::MessageCh queue;
    ~Unregister() {
      transport.UnregisterChannel(name);
      queue->Close();
    }
  } unregister{transport, queue_name, queue};

  for (const char* topic : {kEventTopic, kNotificationTopic, kAllResponseTopics}) {
    if (common::Error e = transport.Subscribe(topic)) {
      return common::Wrapf(e, "cannot subscribe to {}", topic);
    }
  }
  while (!interrupted.load()) {
    // Take returns nothing after a quiet slice, and the loop then rechecks the flag.
    auto message = queue->Take(kWatchPollSlice);
    if (!message || !FromTheDaemon(*message)) continue;
    const bus::ZentMessage& envelope = *message->Payload;
    if (!TypeMatches(pattern, envelope.Type)) continue;
    if (json) {
      auto text = envelope.SerializeToJson();
      // A message that cannot be serialized still prints a line, "{}".
      out << (text ? *text : std::string("{}")) << "\n";
    } else {
      out << WatchLine(envelope, clock.Now());
    }
    // The flush makes each line appear at once when output goes to a pipe.
    out.flush();
  }
  return {};
}

}  // namespace vlbodvar::ctl
