/*
 * Maps vlbctl's command words to one Request each: BuildRequest looks up the first word in
 * kBuilders and hands the rest to that command's builder, which checks the argument count and
 * values and fills in the topic, message, collection and display modes. Most builders go through
 * ToDaemon, which aims the request at the daemon's command topic; Discover and Send choose their
 * own topic. The static tables of operations, actions, levels and settings are shared with
 * completion, and TakesOperationLock decides from the message whether the daemon handles a command
 * under its operation lock.
 */
#include "ctl/commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "bus/address.h"
#include "common/json.h"
#include "common/package_name.h"
#include "ctl/suggest.h"

namespace vlbodvar::ctl {
namespace {

using Words = std::vector<std::string>;

common::Error WrongCount(const std::string& command) {
  return common::Errorf("wrong number of arguments for \"{}\"", command);
}

// Leaves collect at kFirstAnswer and watch_event_topic false, so a request built here ends with
// its first answer unless the builder changes these fields afterwards.
Request ToDaemon(bus::ZentMessage message, Show show, std::string label = "") {
  Request request;
  request.topic = kCommandTopic;
  request.message = std::move(message);
  request.show = show;
  request.label = std::move(label);
  return request;
}

bus::ZentMessage Null(const std::string& type) {
  return bus::NewNullMessage(type, kDaemonService);
}
bus::ZentMessage Text(const std::string& type, const std::string& value) {
  return bus::NewStringMessage(type, kDaemonService, value);
}

// Goes to the discovery topic rather than to the daemon, with service "system", and collects the
// reports of every app that answers.
common::Result<Request> Discover(const Words& args) {
  if (!args.empty()) return WrongCount("discover");
  Request request;
  request.topic = kDiscoveryTopic;
  request.message = bus::NewNullMessage("cmd.discovery.request", "system");
  request.collect = Collect::kDiscovery;
  request.show = Show::kDiscovery;
  return request;
}

common::Result<Request> Ping(const Words& args) {
  if (!args.empty()) return WrongCount("ping");
  return ToDaemon(Null("cmd.ping.request"), Show::kPing);
}

// Expects exactly the operation and the app name, as in "app restart foo"; the operation must be
// one of AppOperations and the name must pass PackageName::Parse.
common::Result<Request> App(const Words& args) {
  if (args.size() != 2) return WrongCount("app");
  const std::string& op = args[0];
  const std::vector<std::string>& ops = AppOperations();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    return common::Errorf("unknown app operation \"{}\"{}", op, DidYouMean(op, ops));
  }
  auto name = common::PackageName::Parse(args[1]);
  if (!name) return common::Wrapf(name.error(), "invalid app name {}", common::QuoteName(args[1]));
  // The parsed name's str() form goes both into the map value and into the label, so the name
  // shown is the one the daemon receives.
  Request request = ToDaemon(bus::NewStrMapMessage("cmd.app.ctrl", kDaemonService,
                                                   bus::StrMap{{"app", name->str()}, {"op", op}}),
                             Show::kAppReport, name->str());
  // An install or update answers with the update run's reports before the app report.
  request.collect = Collect::kAppOperation;
  // An answer the daemon cannot deliver to the response topic goes to its event topic, and so
  // does the progress of an install or update.
  request.watch_event_topic = true;
  // Computed from the finished message, so "status" stays unlocked while every other app operation
  // is locked.
  request.takes_lock = TakesOperationLock(request.message);
  return request;
}

std::vector<std::string> SettingNames() {
  std::vector<std::string> names;
  for (const SettingInfo& setting : Settings()) names.push_back(setting.name);
  return names;
}

common::Result<Request> Config(const Words& args) {
  if (args.empty()) return WrongCount("config");
  const std::string& action = args[0];
  if (action == "get" || action == "set") {
    // get needs the key and set the key and its value, so the word counts are two and three; any
    // other first word falls through to the error below.
    if (args.size() != (action == "get" ? 2u : 3u)) return WrongCount("config " + action);
    const std::string& key = args[1];
    if (!FindSetting(key)) {
      // An empty result from ClosestWord means no setting is close enough, and the message then
      // points to the list command instead.
      const std::string closest = ClosestWord(key, SettingNames());
      if (!closest.empty()) {
        return common::Errorf("unknown setting \"{}\" (did you mean \"{}\"?)", key, closest);
      }
      return common::Errorf("unknown setting \"{}\" (\"vlbctl config list\" shows them)", key);
    }
    // For "config set task_check_interval 1h" the type is "cmd.config.set_task_check_interval" and
    // the value is the string "1h"; get sends a null value.
    const std::string type = fmt::format("cmd.config.{}_{}", action, key);
    return ToDaemon(action == "get" ? Null(type) : Text(type, args[2]), Show::kText, key);
  }
  return common::Errorf("unknown config action \"{}\"{}", action,
                        DidYouMean(action, ConfigActions()));
}

common::Result<Request> LogLevel(const Words& args) {
  if (args.size() > 1) return WrongCount("log-level");
  // No argument reads the current value and one argument is sent as given as the new value;
  // Timezone below follows the same pattern.
  return ToDaemon(args.empty() ? Null("cmd.log.get_level") : Text("cmd.log.set_level", args[0]),
                  Show::kText, "log level");
}

common::Result<Request> Timezone(const Words& args) {
  if (args.size() > 1) return WrongCount("timezone");
  return ToDaemon(args.empty() ? Null("cmd.timezone.get") : Text("cmd.timezone.set", args[0]),
                  Show::kText, "time zone");
}

common::Result<Request> Versions(const Words& args) {
  if (!args.empty()) return WrongCount("versions");
  return ToDaemon(Null("cmd.app.get_version"), Show::kVersions);
}

common::Result<Request> CheckUpdates(const Words& args) {
  if (!args.empty()) return WrongCount("check-updates");
  return ToDaemon(Null("cmd.app.check_updates"), Show::kVersions);
}

common::Result<Request> SoftwareUpdate(const Words& args) {
  if (!args.empty()) return WrongCount("software-update");
  Request request = ToDaemon(Null("cmd.gateway.software_update"), Show::kUpdateRun);
  request.collect = Collect::kUpdateRun;
  // The progress of each change comes on the event topic.
  request.watch_event_topic = true;
  return request;
}

// send TYPE [--serv S] [--topic T] [--val-t VT] [--val JSON]
common::Result<Request> Send(const Words& args) {
  if (args.empty()) return WrongCount("send");
  std::string type;
  std::string service = kDaemonService;
  std::string topic = kCommandTopic;
  std::optional<std::string> value_type;
  std::optional<std::string> value_text;
  // Options and the type may come in any order: the first bare word is the type, a second one is
  // an error, and a repeated option keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--serv" || arg == "--topic" || arg == "--val-t" || arg == "--val") {
      // The value is the next word even if it begins with "-", so "--val -1" works.
      if (i + 1 >= args.size()) return common::Errorf("option {} needs a value", arg);
      const std::string& value = args[++i];
      if (arg == "--serv") service = value;
      if (arg == "--topic") topic = value;
      if (arg == "--val-t") value_type = value;
      if (arg == "--val") value_text = value;
    } else if (!arg.empty() && arg[0] == '-') {
      return common::Errorf("unknown option {} for \"send\"{}", arg,
                            DidYouMean(arg, {"--serv", "--topic", "--val-t", "--val"}));
    } else if (type.empty()) {
      type = arg;
    } else {
      return WrongCount("send");
    }
  }
  if (type.empty()) return common::Error("send needs a message type");
  // The topic is checked with the bus address parser before the message is built, so a malformed
  // --topic fails with a text for the user.
  if (!bus::NewAddressFromString(topic).ok()) {
    return common::Errorf("invalid topic \"{}\"", topic);
  }
  // Without --val-t the value type is "object" when --val is given and "null" otherwise.
  if (!value_type) value_type = value_text ? "object" : "null";
  // The message starts with an empty value, which a given --val replaces below.
  bus::ZentMessage message = bus::NewMessage(type, service, *value_type, std::monostate{});
  if (value_text) {
    auto value = common::ParseJson(*value_text);
    if (!value) return common::Wrapf(value.error(), "--val is not JSON");
    // Read the value as a receiver would, so it takes the form its value type gives it.
    common::Json probe = common::Json::object();
    probe["val_t"] = *value_type;
    probe["val"] = *value;
    // The probe {"val_t": ..., "val": ...} is written out and read back as an incoming message,
    // then its three value fields are copied over; a read with no message or with an error means
    // the JSON does not match the type.
    bus::ReadResult read = bus::NewMessageFromBytes(common::WriteJson(probe));
    if (!read.message || read.error) {
      return common::Errorf("--val does not fit the value type \"{}\"", *value_type);
    }
    message.Value = read.message->Value;
    message.ValueObj = read.message->ValueObj;
    message.ValueObjQuoted = read.message->ValueObjQuoted;
  }
  Request request;
  request.topic = topic;
  request.message = std::move(message);
  request.watch_event_topic = true;
  // Only a message to the daemon's own command topic can take its lock; the same type sent to
  // another topic is not marked.
  request.takes_lock = topic == kCommandTopic && TakesOperationLock(request.message);
  return request;
}

using Builder = common::Result<Request> (*)(const Words&);

struct Entry {
  const char* name;
  Builder build;
};

// Order matters: BuildRequest takes the first entry whose name matches, and CommandNames lists the
// commands in this order.
const Entry kBuilders[] = {
    {"discover", Discover},
    {"ping", Ping},
    {"app", App},
    {"config", Config},
    {"log-level", LogLevel},
    {"timezone", Timezone},
    {"versions", Versions},
    {"check-updates", CheckUpdates},
    {"software-update", SoftwareUpdate},
    {"send", Send},
};

// The dispatcher's commands that it handles under the operation lock.
const char* const kLockedTypes[] = {
    "cmd.app.install_signed",
    "cmd.gateway.switch_archive",
    "cmd.systemos.get_system_report",
    "cmd.systemos.get_activity_report",
    "cmd.gateway.get_active_adapters",
    "cmd.gateway.reboot",
    "cmd.gateway.shutdown",
    "cmd.bodvar_test.start",
    "cmd.batch.execute",
    "cmd.gateway.checkup",
    "cmd.gateway.fixup",
    "cmd.fs.get_list",
    "cmd.fs.upload_to_cloud",
    "cmd.backup.execute",
    "cmd.backup.restore",
    "cmd.gateway.control_local_api",
    "cmd.tolv.get_alarm_service",
};

}  // namespace

// Function-local statics are built once, on the first call, so the returned references stay valid
// for the rest of the run.
const std::vector<std::string>& AppOperations() {
  static const std::vector<std::string> ops = {"status",  "start",   "stop",   "restart",  "enable",
                                               "disable", "install", "update", "uninstall"};
  return ops;
}

const std::vector<std::string>& ConfigActions() {
  static const std::vector<std::string> actions = {"list", "get", "set"};
  return actions;
}

const std::vector<std::string>& LogLevels() {
  static const std::vector<std::string> levels = {"panic", "fatal", "error", "warning",
                                                  "info",  "debug", "trace"};
  return levels;
}

// "watch" and "help" come after the table and are not in kBuilders, so BuildRequest refuses them
// as unknown commands.
std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Entry& entry : kBuilders) names.emplace_back(entry.name);
  names.emplace_back("watch");
  names.emplace_back("help");
  return names;
}

bool TakesOperationLock(const bus::ZentMessage& message) {
  // An app control message is locked only when its value reads as a string map; a map without "op"
  // is locked, and op "status" alone is exempt.
  if (message.Type == "cmd.app.ctrl") {
    auto value = message.GetStrMapValue();
    // A status is answered at any time; a value that is no map is refused before the lock.
    return value && !(value->count("op") && value->at("op") == "status");
  }
  // Every other type is compared exactly against kLockedTypes, so an unlisted type is never
  // reported as locked.
  for (const char* type : kLockedTypes) {
    if (message.Type == type) return true;
  }
  return false;
}

void AskToWait(bus::ZentMessage& message) {
  // Creates the property map when the message has none, then sets the wait property, overwriting
  // any value it held.
  if (!message.Properties) message.Properties = bus::Props{};
  (*message.Properties)[kWaitProperty] = "true";
}

// Returns a pointer into the static settings table, or nullptr for an unknown name; the pointer
// stays valid for the rest of the run.
const SettingInfo* FindSetting(const std::string& name) {
  for (const SettingInfo& setting : Settings()) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

const std::vector<SettingInfo>& Settings() {
  static const std::vector<SettingInfo> settings = {
      {"auto_update_strategy", "strategy",
       "which updates are installed: beta, latest, recommended or critical"},
      {"registry_refresh_interval", "duration", "age after which the manifest is asked for again"},
      {"registry_refresh_timeout", "duration", "how long a manifest request waits"},
      {"task_check_interval", "duration", "period of the update checks"},
      {"min_notify_hour", "duration", "start of the daily notification window"},
      {"max_notify_hour", "duration", "end of the daily notification window"},
      {"static_notify_time", "duration", "fixed notification time of day (0s: planned)"},
      {"min_update_time", "duration", "start of the daily update window"},
      {"max_update_time", "duration", "end of the daily update window"},
      {"static_update_time", "duration", "fixed update time of day (0s: planned)"},
      {"max_try_time", "duration", "how late a planned action may still start"},
  };
  return settings;
}

common::Result<Request> BuildRequest(const std::vector<std::string>& words) {
  if (words.empty()) return common::Error("no command given");
  // Only the words after the command name reach the builder: "config get x" passes {"get", "x"}.
  const Words args(words.begin() + 1, words.end());
  for (const Entry& entry : kBuilders) {
    if (words[0] == entry.name) return entry.build(args);
  }
  return common::Errorf("unknown command \"{}\"{}", words[0], DidYouMean(words[0], CommandNames()));
}

}  // namespace vlbodvar::ctl
