#pragma once

// Plays the cloud relay on a fake bus: every request published to the relay's command topic is
// handed to a script that may answer it (on the request's "resp_to") or stay silent.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "bus/zent_message.h"
#include "support/fake_bus.h"

namespace vlbodvar::testing {

class RelayResponder {
 public:
  using Script = std::function<std::optional<bus::ZentMessage>(const bus::ZentMessage& request)>;

  RelayResponder(std::shared_ptr<FakeBus> bus, Script script)
      : bus_(std::move(bus)), script_(std::move(script)), thread_([this] { Serve(); }) {}
  ~RelayResponder() {
    done_ = true;
    thread_.join();
  }

  int Requests() const { return requests_; }

 private:
  void Serve() {
    size_t seen = 0;
    while (!done_) {
      if (!bus_->WaitForSent(seen + 1, std::chrono::milliseconds(20))) continue;
      const auto sent = bus_->SentMessages();
      for (; seen < sent.size(); ++seen) {
        if (sent[seen].topic != "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1") continue;
        ++requests_;
        const bus::ZentMessage& request = sent[seen].msg;
        if (auto answer = script_(request)) {
          answer->CorrelationID = request.UID;
          bus_->Inject(request.ResponseToTopic, *answer);
        }
      }
    }
  }

  std::shared_ptr<FakeBus> bus_;
  Script script_;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vlbodvar::testing
