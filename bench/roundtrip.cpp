// Message path of the daemon through a real local broker: round trip of two routed commands
// (discovery, log level get) and of a dispatched command (ping), with one request in flight
// (median and p99 latency) and with 32 in flight (sustained throughput), against a bare
// libmosquitto echo responder on the same broker in the same run; the echo is the broker's own
// floor. For every path also the responder's CPU time per answer (utime + stime of the
// responding process from /proc/<pid>/stat over the runs, divided by the answers). The paths take
// turns in short runs, in reversed order every other round (ABBA), so that drift on the machine
// falls on all of them alike. Also the daemon's resident memory after start and after 15,000 and
// 30,000 commands, its CPU over a quiet period, and the time from process start to its "RUNNING"
// state report.
//
//   bench_roundtrip [--starts N] [--latency N] [--throughput N] [--idle SECONDS] [--daemon PATH]
//
// --daemon runs another build of the program (for example the one before a change).
//
// Only loopback is used; the broker and the daemon are started here and stopped at the end.
#include <mosquitto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vlbodvar::testing::ChildProcess;
using vlbodvar::testing::MosquittoBroker;
using vlbodvar::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
constexpr const char* kEchoTopic = "pt:j1/mt:cmd/rt:app/rn:bench-echo/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:bench/ad:1";

// No request may go unanswered this long; after it the outstanding ones count as lost, and a
// second such stall without any answer in between gives the path up.
constexpr auto kStallLimit = 3s;
// Time for all load runs together, so that the whole program stays bounded.
constexpr auto kLoadBudget = 75s;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time (user + system, all threads) the process has used so far, from /proc/<pid>/stat; in
// clock ticks, so it is summed over whole runs.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3..15: utime and stime are the 14th and 15th of the line.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same with nanosecond resolution, from the scheduler's per-thread run times
// (/proc/<pid>/task/*/schedstat); for short quiet periods, where clock ticks are too coarse.
// Run time of each live thread of `pid` in nanoseconds, by thread id.
std::unordered_map<std::string, double> ThreadRunNanos(pid_t pid) {
  std::unordered_map<std::string, double> run;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream in(task.path() / "schedstat");
    double run_ns = 0;
    if (in >> run_ns) run[task.path().filename().string()] = run_ns;
  }
  return run;
}

// CPU seconds `pid` spent between two readings: the threads' own growth, so a thread that ends
// in between (an idle worker pool shrinks) does not take its earlier time out of the sum.
double PreciseCpuSecondsBetween(const std::unordered_map<std::string, double>& before,
                                const std::unordered_map<std::string, double>& after) {
  double nanos = 0;
  for (const auto& [tid, run_ns] : after) {
    auto earlier = before.find(tid);
    nanos += run_ns - (earlier == before.end() ? 0 : earlier->second);
  }
  return nanos / 1e9;
}

// The text value of `"key":"..."` in compact JSON (the envelopes here carry no escapes).
std::string_view TextField(std::string_view json, std::string_view key) {
  const std::string needle = fmt::format("\"{}\":", key);
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  while (at < json.size() && json[at] == ' ') ++at;
  if (at >= json.size() || json[at] != '"') return {};
  const size_t end = json.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return json.substr(at + 1, end - at - 1);
}

// One libmosquitto client with its own network thread and Nagle off; `on_message` runs on that
// thread.
class MqttClient {
 public:
  using Handler = std::function<void(std::string_view topic, std::string_view payload)>;

  MqttClient(const std::string& id, int port, Handler on_message)
      : on_message_(std::move(on_message)) {
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<MqttClient*>(self)->Signal([&](MqttClient& c) { c.connack_ = rc; });
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid, int, const int*) {
      static_cast<MqttClient*>(self)->Signal([&](MqttClient& c) { c.subacks_.push_back(mid); });
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<MqttClient*>(self)->on_message_(
          m->topic, std::string_view(static_cast<const char*>(m->payload),
                                     static_cast<size_t>(m->payloadlen)));
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      return;
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return connack_.has_value(); });
  }
  ~MqttClient() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool connected() {
    std::lock_guard lock(mutex_);
    return connack_ == 0;
  }

  // Subscribes with QoS 1 and waits for the broker's acknowledgement.
  bool Subscribe(const std::string& topic) {
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] {
      return std::find(subacks_.begin(), subacks_.end(), mid) != subacks_.end();
    });
  }

  bool Publish(const char* topic, std::string_view payload) {
    return mosquitto_publish(mosq_, nullptr, topic, static_cast<int>(payload.size()),
                             payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
  }

 private:
  template <typename F>
  void Signal(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    cv_.notify_all();
  }

  mosquitto* mosq_ = nullptr;
  Handler on_message_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> connack_;
  std::vector<int> subacks_;
};

// The floor: answers every request on its topic from the message callback with a fixed envelope
// that carries the request's uid as "corid".
class EchoResponder {
 public:
  explicit EchoResponder(int port)
      : client_(fmt::format("bench-echo-{}", getpid()), port,
                [this](std::string_view, std::string_view payload) { Answer(payload); }) {}
  bool Ready() { return client_.connected() && client_.Subscribe(kEchoTopic); }

 private:
  void Answer(std::string_view request) {
    const std::string_view uid = TextField(request, "uid");
    const std::string resp_to(TextField(request, "resp_to"));
    if (uid.empty() || resp_to.empty()) return;
    const std::string answer = fmt::format(
        R"({{"serv":"bench-echo","type":"evt.echo.response","val_t":"null","val":null,)"
        R"("props":null,"tags":null,"uid":"{}-r","corid":"{}","src":"bench-echo","ver":"1"}})",
        uid, uid);
    client_.Publish(resp_to.c_str(), answer);
  }

  MqttClient client_;
};

// The echo responder in a process of its own, as the daemon is, so that it shares no scheduling
// with the load generator. It ends when this process closes its end of the control pipe.
class EchoProcess {
 public:
  explicit EchoProcess(int port) {
    int control[2];
    int readiness[2];
    if (pipe(control) != 0 || pipe(readiness) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(control[1]);
      close(readiness[0]);
      {
        EchoResponder echo(port);
        const char ready = echo.Ready() ? 'y' : 'n';
        if (write(readiness[1], &ready, 1) == 1) {
          char byte;
          while (read(control[0], &byte, 1) > 0) {
          }
        }
      }
      _exit(0);
    }
    close(control[0]);
    close(readiness[1]);
    control_ = control[1];
    char ready = 'n';
    ready_ = pid_ > 0 && read(readiness[0], &ready, 1) == 1 && ready == 'y';
    close(readiness[0]);
  }
  ~EchoProcess() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  bool ready_ = false;
};

struct Target {
  std::string name;
  const char* topic;
  std::string serv;
  std::string request_type;
  std::string answer_type;
};

struct RunResult {
  std::vector<double> latencies_us;
  int sent = 0;
  int answered = 0;
  int lost = 0;       // no answer within the stall limit
  int unmatched = 0;  // answers to nothing outstanding: late, duplicated or foreign
  int wrong_type = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // of the responding process
  bool aborted = false;

  double Percentile(double p) const {
    if (latencies_us.empty()) return 0;
    std::vector<double> sorted = latencies_us;
    std::sort(sorted.begin(), sorted.end());
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return sorted[index];
  }
  double Throughput() const { return seconds > 0 ? answered / seconds : 0; }
  double CpuMicrosPerAnswer() const { return answered > 0 ? cpu_seconds * 1e6 / answered : 0; }
  std::string Problems() const {
    std::string text;
    if (lost) text += fmt::format(" lost={}", lost);
    if (unmatched) text += fmt::format(" unmatched={}", unmatched);
    if (wrong_type) text += fmt::format(" wrong_type={}", wrong_type);
    if (aborted) text += " ABORTED";
    return text;
  }
};

// Sends requests and matches answers by "corid"; also watches the daemon's event topic for its
// "RUNNING" state report. The next request of a run is sent from the answer's callback, so the
// window of requests in flight stays full without a thread hop.
class Requester {
 public:
  explicit Requester(int port)
      : client_(fmt::format("bench-load-{}", getpid()), port,
                [this](std::string_view topic, std::string_view payload) {
                  OnMessage(topic, payload);
                }) {}
  bool Ready() {
    return client_.connected() && client_.Subscribe(kReplyTopic) && client_.Subscribe(kEventTopic);
  }

  // Runs `count` requests with `in_flight` of them outstanding at a time; `responder` is the
  // process that answers them.
  RunResult Run(const Target& target, pid_t responder, int count, int in_flight) {
    std::unique_lock lock(mutex_);
    const double cpu_before = CpuSeconds(responder);
    target_ = &target;
    result_ = RunResult{};
    result_.latencies_us.reserve(static_cast<size_t>(count));
    count_ = count;
    in_flight_ = in_flight;
    pending_.clear();
    const auto start = Clock::now();
    last_progress_ = start;
    last_answer_ = start;
    std::optional<int> answered_at_stall;
    if (start < deadline_) Refill();
    while (result_.answered + result_.lost < count_) {
      const auto now = Clock::now();
      if (now > deadline_ || answered_at_stall == result_.answered) {
        result_.aborted = true;
        break;
      }
      if (now - last_progress_ > kStallLimit) {
        answered_at_stall = result_.answered;
        result_.lost += static_cast<int>(pending_.size());
        pending_.clear();
        last_progress_ = now;
        Refill();
        continue;
      }
      cv_.wait_for(lock, 100ms);
    }
    result_.seconds = std::chrono::duration<double>(last_answer_ - start).count();
    result_.cpu_seconds = CpuSeconds(responder) - cpu_before;
    target_ = nullptr;
    pending_.clear();
    return result_;
  }

  // Runs started after `deadline` end at once as aborted.
  void SetDeadline(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }

  // Waits for the next "RUNNING" report after `since`; returns when it arrived.
  std::optional<Clock::time_point> AwaitRunning(Clock::time_point since, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return running_at_ && *running_at_ >= since; })) {
      return std::nullopt;
    }
    return running_at_;
  }

  // Answers that came while no run was going on (late answers to requests counted as lost).
  int stray() {
    std::lock_guard lock(mutex_);
    return stray_;
  }

 private:
  // Called with the lock held.
  void Refill() {
    while (result_.sent < count_ && static_cast<int>(pending_.size()) < in_flight_) {
      const std::string uid = fmt::format("{:08x}-b3c4-4d5e-8f60-{:012x}", run_, ++sequence_);
      const std::string body = fmt::format(
          R"({{"serv":"{}","type":"{}","val_t":"null","val":null,"props":null,"tags":null,)"
          R"("uid":"{}","resp_to":"{}","src":"bench","ver":"1"}})",
          target_->serv, target_->request_type, uid, kReplyTopic);
      pending_.emplace(uid, Clock::now());
      ++result_.sent;
      client_.Publish(target_->topic, body);
    }
  }

  void OnMessage(std::string_view topic, std::string_view payload) {
    const auto now = Clock::now();
    if (topic == kEventTopic) {
      if (TextField(payload, "type") == "evt.state.report" &&
          TextField(payload, "val") == "RUNNING") {
        {
          std::lock_guard lock(mutex_);
          running_at_ = now;
        }
        cv_.notify_all();
      }
      return;
    }
    std::lock_guard lock(mutex_);
    if (!target_) {
      ++stray_;
      return;
    }
    const auto entry = pending_.find(std::string(TextField(payload, "corid")));
    if (entry == pending_.end()) {
      ++result_.unmatched;
      return;
    }
    result_.latencies_us.push_back(Micros(now - entry->second));
    pending_.erase(entry);
    ++result_.answered;
    if (TextField(payload, "type") != target_->answer_type) ++result_.wrong_type;
    last_progress_ = now;
    last_answer_ = now;
    Refill();
    if (result_.answered + result_.lost >= count_) cv_.notify_all();
  }

  MqttClient client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const Target* target_ = nullptr;
  RunResult result_;
  int count_ = 0;
  int in_flight_ = 1;
  std::unordered_map<std::string, Clock::time_point> pending_;
  Clock::time_point last_progress_;
  Clock::time_point last_answer_;
  uint64_t sequence_ = 0;
  uint32_t run_ = static_cast<uint32_t>(getpid());
  int stray_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> running_at_;
};

struct ProcStatus {
  double rss_mib = 0;
  int threads = 0;
};

ProcStatus ReadStatus(pid_t pid) {
  ProcStatus status;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) status.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) status.threads = std::atoi(line.c_str() + 8);
  }
  return status;
}

// The daemon with the shipped defaults and a scratch working directory holding its live settings.
class Daemon {
 public:
  Daemon(const MosquittoBroker& broker, std::string program)
      : broker_(broker), program_(std::move(program)) {}

  void Start() {
    work_.Write("config.json", fmt::format(R"({{"mqtt_server_uri": "{}", "log_level": "warning"}})",
                                           broker_.uri()));
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_, "-c", std::string(VLB_SOURCE_DIR) + "/config"},
        work_.path().string(), work_ / "daemon.log");
  }

  // Stops with SIGTERM; the exit status, or nullopt when it had to be killed.
  std::optional<int> Stop(Clock::duration* took = nullptr) {
    if (!process_) return 0;
    const auto start = Clock::now();
    process_->Signal(SIGTERM);
    auto status = process_->Wait(10s);
    if (took) *took = Clock::now() - start;
    if (!status) fmt::print("daemon did not stop within 10 s of SIGTERM; killing it\n");
    process_.reset();
    return status;
  }

  // The exit status when the daemon has ended by itself.
  std::optional<int> Exited() { return process_ ? process_->Wait(0ms) : std::nullopt; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string Output() const { return process_ ? process_->Output() : work_.Read("daemon.log"); }

 private:
  const MosquittoBroker& broker_;
  const std::string program_;
  TempDir work_;
  std::unique_ptr<ChildProcess> process_;
};

void Merge(RunResult& into, const RunResult& part) {
  into.latencies_us.insert(into.latencies_us.end(), part.latencies_us.begin(),
                           part.latencies_us.end());
  into.sent += part.sent;
  into.answered += part.answered;
  into.lost += part.lost;
  into.unmatched += part.unmatched;
  into.wrong_type += part.wrong_type;
  into.seconds += part.seconds;
  into.cpu_seconds += part.cpu_seconds;
  into.aborted = into.aborted || part.aborted;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintRow(const std::string& label, const RunResult& r) {
  fmt::print("  {:<26} {:>9.1f} {:>9.1f} {:>11.0f} {:>11.1f} {:>7}{}\n", label, r.Percentile(0.5),
             r.Percentile(0.99), r.Throughput(), r.CpuMicrosPerAnswer(), r.answered, r.Problems());
}

std::string ArgText(int argc, char** argv, const char* name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

int ArgValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

bool Alive(Daemon& daemon) {
  if (auto status = daemon.Exited()) {
    fmt::print("DAEMON EXITED with status {} during the run; its output:\n{}\n", *status,
               daemon.Output());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = ArgValue(argc, argv, "--starts", 5);
  const int idle_seconds = ArgValue(argc, argv, "--idle", 60);
  const std::string program = ArgText(argc, argv, "--daemon", VLB_DAEMON);
  // Per path: the latency run and the throughput run together make 5,000 daemon requests, so
  // the three paths make 15,000 before the first memory reading.
  const int latency_count = ArgValue(argc, argv, "--latency", 2000);
  const int throughput_count = ArgValue(argc, argv, "--throughput", 5000 - latency_count);
  constexpr int kWarmup = 100;
  constexpr int kWindow = 32;
  constexpr int kRounds = 10;

  // Children share our process group, so a Ctrl-C reaches them too; a broken pipe must not
  // skip the cleanup below.
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  int exit_code = 0;
  {
    MosquittoBroker broker;
    // Forked before this process starts any thread.
    EchoProcess echo(broker.port());
    Requester requester(broker.port());
    if (!echo.ready() || !requester.Ready()) {
      fmt::print("cannot reach the private broker on {}\n", broker.uri());
      mosquitto_lib_cleanup();
      return 1;
    }
    fmt::print("broker {} (set_tcp_nodelay true), daemon {}\n", broker.uri(), program);

    // Start-up: process start to the "RUNNING" state report, then a clean stop.
    Daemon daemon(broker, program);
    std::vector<double> start_ms;
    std::vector<double> stop_ms;
    for (int i = 0; i < starts; ++i) {
      const auto began = Clock::now();
      daemon.Start();
      const auto running = requester.AwaitRunning(began, 20s);
      if (!running) {
        fmt::print("no \"RUNNING\" report within 20 s of start {}; daemon output:\n{}\n", i + 1,
                   daemon.Output());
        daemon.Stop();
        mosquitto_lib_cleanup();
        return 1;
      }
      start_ms.push_back(Millis(*running - began));
      Clock::duration took{};
      const auto status = daemon.Stop(&took);
      stop_ms.push_back(Millis(took));
      if (status != 0) {
        fmt::print("start {}: the daemon's stop ended with status {}; daemon output:\n{}\n", i + 1,
                   status ? std::to_string(*status) : "killed", daemon.Output());
        exit_code = 1;
      }
    }
    fmt::print(
        "\nstart to \"RUNNING\" over {} starts: median {:.1f} ms (min {:.1f}, max {:.1f});"
        " SIGTERM to exit: median {:.1f} ms\n",
        starts, Median(start_ms), *std::min_element(start_ms.begin(), start_ms.end()),
        *std::max_element(start_ms.begin(), start_ms.end()), Median(stop_ms));

    const auto began = Clock::now();
    daemon.Start();
    if (!requester.AwaitRunning(began, 20s)) {
      fmt::print("no \"RUNNING\" report; daemon output:\n{}\n", daemon.Output());
      daemon.Stop();
      mosquitto_lib_cleanup();
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    std::vector<std::pair<std::string, ProcStatus>> memory{
        {"after start", ReadStatus(daemon.pid())}};

    const Target echo_target{"echo (floor)", kEchoTopic, "bench-echo", "cmd.echo.request",
                             "evt.echo.response"};
    const Target discovery{"discovery (router)", kDiscoveryTopic, "system", "cmd.discovery.request",
                           "evt.discovery.report"};
    const Target log_level{"log level get (router)", kCommandTopic, "vlbodvar", "cmd.log.get_level",
                           "evt.log.level_report"};
    const Target ping{"ping (dispatcher)", kCommandTopic, "vlbodvar", "cmd.ping.request",
                      "evt.ping.response"};

    // One measured path: its target, who answers, and what its runs gave.
    struct Path {
      const Target& target;
      pid_t responder;
      RunResult latency;
      RunResult rate;
      RunResult rate2;
    };
    std::vector<Path> paths{{echo_target, echo.pid(), {}, {}, {}},
                            {discovery, daemon.pid(), {}, {}, {}},
                            {log_level, daemon.pid(), {}, {}, {}},
                            {ping, daemon.pid(), {}, {}, {}}};
    const size_t daemon_paths = paths.size() - 1;

    // Warm-ups count towards the command totals. The paths take turns in short runs, every
    // other round in reversed order, so that noise from other work on the machine falls on all
    // of them alike. A path given up once is not loaded again.
    requester.SetDeadline(Clock::now() + kLoadBudget);
    auto measure = [&](RunResult& into, const Path& path, int count, int in_flight) {
      if (!into.aborted) Merge(into, requester.Run(path.target, path.responder, count, in_flight));
    };
    for (Path& path : paths) {
      RunResult warm = requester.Run(path.target, path.responder, kWarmup, 1);
      path.latency.lost += warm.lost;
      path.latency.aborted = warm.aborted;
    }
    auto in_turn = [&](int round, const std::function<void(Path&)>& run) {
      if (round % 2 == 0) {
        for (auto path = paths.begin(); path != paths.end(); ++path) run(*path);
      } else {
        for (auto path = paths.rbegin(); path != paths.rend(); ++path) run(*path);
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      const int n = (latency_count - kWarmup) / kRounds;
      in_turn(round, [&](Path& path) { measure(path.latency, path, n, 1); });
    }
    for (int round = 0; round < kRounds; ++round) {
      const int n = throughput_count / kRounds;
      in_turn(round, [&](Path& path) { measure(path.rate, path, n, kWindow); });
    }
    const int per_batch = static_cast<int>(daemon_paths) * (latency_count + throughput_count);
    bool alive = Alive(daemon);
    if (alive) {
      memory.emplace_back(fmt::format("after {} commands", per_batch), ReadStatus(daemon.pid()));
    }
    // A second batch shows whether memory keeps growing with the command count.
    if (alive) {
      for (Path& path : paths) {
        if (path.responder == daemon.pid()) {
          measure(path.rate2, path, latency_count + throughput_count, kWindow);
        }
      }
      alive = Alive(daemon);
    }
    std::optional<double> idle_percent;
    if (alive) {
      memory.emplace_back(fmt::format("after {} commands", 2 * per_batch),
                          ReadStatus(daemon.pid()));
      std::this_thread::sleep_for(2s);
      memory.emplace_back("2 s idle later", ReadStatus(daemon.pid()));
      // CPU over a quiet period: nothing is sent to the daemon meanwhile.
      const auto cpu_before = ThreadRunNanos(daemon.pid());
      const auto idle_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
      idle_percent =
          100.0 * PreciseCpuSecondsBetween(cpu_before, ThreadRunNanos(daemon.pid())) / idle_wall;
      memory.emplace_back(fmt::format("{} s idle later", 2 + idle_seconds),
                          ReadStatus(daemon.pid()));
      alive = Alive(daemon);
    }

    fmt::print("\n  {:<26} {:>9} {:>9} {:>11} {:>11} {:>7}\n", "path (QoS 1)", "p50 us", "p99 us",
               "req/s", "CPU us/req", "answers");
    fmt::print("  1 in flight\n");
    for (const Path& path : paths) PrintRow(path.target.name, path.latency);
    fmt::print("  {} in flight\n", kWindow);
    for (const Path& path : paths) PrintRow(path.target.name, path.rate);
    fmt::print("  {} in flight, second batch\n", kWindow);
    for (const Path& path : paths) {
      if (path.rate2.answered) PrintRow(path.target.name, path.rate2);
    }

    // CPU per answer over both runs of a path (more clock ticks than one run alone).
    auto cpu_per_answer = [](const Path& path) {
      RunResult both = path.latency;
      Merge(both, path.rate);
      return both.CpuMicrosPerAnswer();
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const Path& floor = paths.front();
    fmt::print("\nratios daemon/echo  ");
    for (size_t i = 1; i < paths.size(); ++i) fmt::print(" {:>24}", paths[i].target.name);
    fmt::print("\n  p50 latency       ");
    for (size_t i = 1; i < paths.size(); ++i) {
      fmt::print(" {:>24.2f}",
                 ratio(paths[i].latency.Percentile(0.5), floor.latency.Percentile(0.5)));
    }
    fmt::print("\n  p99 latency       ");
    for (size_t i = 1; i < paths.size(); ++i) {
      fmt::print(" {:>24.2f}",
                 ratio(paths[i].latency.Percentile(0.99), floor.latency.Percentile(0.99)));
    }
    fmt::print("\n  throughput        ");
    for (size_t i = 1; i < paths.size(); ++i) {
      fmt::print(" {:>24.2f}", ratio(paths[i].rate.Throughput(), floor.rate.Throughput()));
    }
    fmt::print("\n  CPU per request   ");
    for (size_t i = 1; i < paths.size(); ++i) {
      fmt::print(" {:>24.2f}", ratio(cpu_per_answer(paths[i]), cpu_per_answer(floor)));
    }
    fmt::print("\n");
    if (idle_percent) {
      fmt::print("\ndaemon CPU over {} s idle: {:.4f} %\n", idle_seconds, *idle_percent);
    }

    fmt::print("\ndaemon resident memory (VmRSS)\n");
    for (const auto& [label, status] : memory) {
      fmt::print("  {:<26} {:>7.1f} MiB  {:>3} threads\n", label, status.rss_mib, status.threads);
    }

    if (const int stray = requester.stray()) {
      fmt::print("\n{} answers came between runs (late or duplicated)\n", stray);
      exit_code = 1;
    }
    for (const Path& path : paths) {
      for (const RunResult* r : {&path.latency, &path.rate, &path.rate2}) {
        if (!r->Problems().empty()) exit_code = 1;
      }
    }
    if (!alive) {
      exit_code = 1;
    } else if (daemon.Stop() != 0) {
      fmt::print("the daemon did not stop cleanly after the load\n");
      exit_code = 1;
    }
  }
  mosquitto_lib_cleanup();
  return exit_code;
}
