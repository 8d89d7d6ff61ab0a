#include "framework/event/event.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::framework::event {
namespace {

class BasicEvent : public Event {
 public:
  BasicEvent(std::string domain, std::string event_class)
      : domain_(std::move(domain)), class_(std::move(event_class)) {}
  std::string Class() const override { return class_; }
  std::string Domain() const override { return domain_; }

 private:
  std::string domain_;
  std::string class_;
};

class PayloadEvent final : public EventWithPayload {
 public:
  PayloadEvent(std::string domain, std::string event_class, std::any payload)
      : domain_(std::move(domain)), class_(std::move(event_class)), payload_(std::move(payload)) {}
  std::string Class() const override { return class_; }
  std::string Domain() const override { return domain_; }
  const std::any& Payload() const override { return payload_; }

 private:
  std::string domain_;
  std::string class_;
  std::any payload_;
};

bool Accepts(const std::vector<Filter>& filters, const Event& e) {
  for (const Filter& filter : filters) {
    if (filter && !filter(e)) return false;
  }
  return true;
}

class EventManager final : public Manager, public std::enable_shared_from_this<EventManager> {
 public:
  explicit EventManager(common::ClockPtr clock) : clock_(common::OrSystemClock(std::move(clock))) {}

  void Publish(EventPtr e) override {
    if (!e) return;  // the null event is reserved for WaitFor's time-out
    AnswerWaiters(e);
    std::shared_lock lock(lock_);
    for (const auto& [id, sub] : subscriptions_) {
      if (!Accepts(sub.filters, *e)) continue;
      if (!sub.channel->TryPut(e)) {
        log::Warnf(
            "event manager: event subscriber ID {} is busy, an event for domain {} and class {} "
            "was dropped",
            id, e->Domain(), e->Class());
      }
    }
  }

  std::shared_ptr<EventQueue> Subscribe(const std::string& id, size_t capacity,
                                        std::vector<Filter> filters) override {
    std::unique_lock lock(lock_);
    auto found = subscriptions_.find(id);
    if (found != subscriptions_.end()) return found->second.channel;
    auto channel = std::make_shared<EventQueue>(capacity);
    subscriptions_.emplace(id, Subscription{channel, std::move(filters)});
    return channel;
  }

  void Unsubscribe(const std::string& id) override {
    std::unique_lock lock(lock_);
    subscriptions_.erase(id);
  }

  std::shared_ptr<EventQueue> WaitFor(std::chrono::nanoseconds timeout, std::vector<Filter> filters,
                                      std::stop_token stop) override {
    auto waiter = std::make_shared<Waiter>();
    waiter->filters = std::move(filters);
    {
      std::lock_guard lock(waiters_lock_);
      waiters_.push_back(waiter);
    }
    // The timer keeps the manager alive until it has answered; a matching event ends its wait at
    // once, a stop of the caller too, else it ends after `timeout` of monotonic time.
    try {
      std::thread([self = shared_from_this(), waiter, timeout, stop = std::move(stop)] {
        std::stop_callback on_stop(stop, [&waiter] { waiter->answered.request_stop(); });
        self->clock_->SleepFor(timeout, waiter->answered.get_token());
        self->Answer(waiter, nullptr);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to wait with: answer as a time-out rather than never.
      Answer(waiter, nullptr);
    }
    return waiter->result;
  }

 private:
  struct Subscription {
    std::shared_ptr<EventQueue> channel;
    std::vector<Filter> filters;
  };
  // One WaitFor: answered exactly once, by the first matching event or by its timer.
  struct Waiter {
    std::vector<Filter> filters;
    std::shared_ptr<EventQueue> result = std::make_shared<EventQueue>(1);
    std::stop_source answered;
  };

  void AnswerWaiters(const EventPtr& e) {
    std::vector<std::shared_ptr<Waiter>> matching;
    {
      std::lock_guard lock(waiters_lock_);
      for (const auto& waiter : waiters_) {
        if (Accepts(waiter->filters, *e)) matching.push_back(waiter);
      }
    }
    for (const auto& waiter : matching) Answer(waiter, e);
  }

  // Gives the waiter its one value unless it already has one; wakes its timer.
  void Answer(const std::shared_ptr<Waiter>& waiter, const EventPtr& e) {
    {
      std::lock_guard lock(waiters_lock_);
      auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (found == waiters_.end()) return;
      waiters_.erase(found);
    }
    waiter->result->TryPut(e);
    waiter->answered.request_stop();
  }

  const common::ClockPtr clock_;
  std::shared_mutex lock_;
  std::map<std::string, Subscription> subscriptions_;
  std::mutex waiters_lock_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

std::shared_ptr<const Event> New(std::string domain, std::string event_class) {
  return std::make_shared<BasicEvent>(std::move(domain), std::move(event_class));
}

std::shared_ptr<const EventWithPayload> NewWithPayload(std::string domain, std::string event_class,
                                                       std::any payload) {
  return std::make_shared<PayloadEvent>(std::move(domain), std::move(event_class),
                                        std::move(payload));
}

const std::any* PayloadOf(const Event& e) {
  const auto* with_payload = dynamic_cast<const EventWithPayload*>(&e);
  return with_payload != nullptr ? &with_payload->Payload() : nullptr;
}

Filter WaitForDomain(std::string domain) {
  return [domain = std::move(domain)](const Event& e) { return e.Domain() == domain; };
}

Filter WaitForClass(std::string event_class) {
  return
      [event_class = std::move(event_class)](const Event& e) { return e.Class() == event_class; };
}

Filter And(std::vector<Filter> filters) {
  return [filters = std::move(filters)](const Event& e) { return Accepts(filters, e); };
}

std::shared_ptr<Manager> NewManager(common::ClockPtr clock) {
  return std::make_shared<EventManager>(std::move(clock));
}

}  // namespace vlbodvar::framework::event
