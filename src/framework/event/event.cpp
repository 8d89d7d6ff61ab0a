/*
 * Implements the in-process event bus: two immutable event types, filter builders, and a manager
 * that keeps named subscriptions and one-shot waits. Publish first hands the event to every
 * matching wait, each removed from the list and given the event on its one-slot queue, then offers
 * it to every accepting subscription without blocking. A single timer thread answers waits whose
 * deadline passed or whose stop was requested. Each wait is removed from the list under
 * waiters_lock_ before it is answered, so it gets exactly one value.
 */
#include "framework/event/event.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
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

// The payload is kept by value in std::any and returned by reference, valid while the event lives.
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

// A null filter is skipped rather than called, so it counts as accepting; for example
// {WaitForDomain("config"), nullptr} accepts every event of domain "config".
bool Accepts(const std::vector<Filter>& filters, const Event& e) {
  for (const Filter& filter : filters) {
    if (filter && !filter(e)) return false;
  }
  return true;
}

// WaitFor's timeouts are kept by one timer thread of the manager, whatever the number of waits:
// it sleeps on the clock until the earliest deadline, and is woken when a wait is added, answered
// or stopped. It is started with the first wait and joined when the manager goes.
class EventManager final : public Manager {
 public:
  explicit EventManager(common::ClockPtr clock) : clock_(common::OrSystemClock(std::move(clock))) {}

  // Sets closing_ and wakes the timer, then joins it before draining the list, so the timer cannot
  // remove a wait after the swap below.
  ~EventManager() override {
    {
      std::lock_guard lock(waiters_lock_);
      closing_ = true;
      WakeLocked();
    }
    if (timer_.joinable()) timer_.join();
    // Waits still open end as timed out; nobody is left to keep their time.
    std::vector<std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lock(waiters_lock_);
      // The waits are taken out under the lock but answered and destroyed after it is released,
      // since a waiter's stop callback takes waiters_lock_.
      left.swap(waiters_);
    }
    for (const auto& waiter : left) waiter->result->TryPut(nullptr);
  }

  void Publish(EventPtr e) override {
    if (!e) return;  // the null event is reserved for WaitFor's time-out
    // Waits are answered before subscriptions, and an event matching both a wait and a
    // subscription reaches both.
    AnswerWaiters(e);
    // A shared lock lets concurrent Publish calls deliver at once, while Subscribe and Unsubscribe
    // wait for them.
    std::shared_lock lock(lock_);
    for (const auto& [id, sub] : subscriptions_) {
      if (!Accepts(sub.filters, *e)) continue;
      // TryPut does not block, so one slow subscriber cannot stall Publish; its event is lost and
      // logged with the subscriber's id.
      if (!sub.channel->TryPut(e)) {
        log::Warnf(
            "event manager: event subscriber ID {} is busy, an event for domain {} and class {} "
            "was dropped",
            id, e->Domain(), e->Class());
      }
    }
  }

  // A repeated id also ignores the new capacity.
  std::shared_ptr<EventQueue> Subscribe(const std::string& id, size_t capacity,
                                        std::vector<Filter> filters) override {
    std::unique_lock lock(lock_);
    auto found = subscriptions_.find(id);
    if (found != subscriptions_.end()) return found->second.channel;
    auto channel = std::make_shared<EventQueue>(capacity);
    subscriptions_.emplace(id, Subscription{channel, std::move(filters)});
    return channel;
  }

  // Erasing an unknown id does nothing.
  void Unsubscribe(const std::string& id) override {
    std::unique_lock lock(lock_);
    subscriptions_.erase(id);
  }

  std::shared_ptr<EventQueue> WaitFor(std::chrono::nanoseconds timeout, std::vector<Filter> filters,
                                      std::stop_token stop) override {
    auto waiter = std::make_shared<Waiter>();
    waiter->filters = std::move(filters);
    // The deadline is fixed on the monotonic clock at the call: a 5s timeout at monotonic 100s
    // gives 105s; a zero or negative timeout is already due and is answered null on the timer's
    // next pass.
    waiter->deadline = clock_->Monotonic() + timeout;
    waiter->stop = stop;
    // Registered before any lock is taken: a stop already requested runs it here.
    waiter->on_stop.emplace(std::move(stop), WakeTimer{this});
    std::lock_guard lock(waiters_lock_);
    // The timer is started lazily on the first wait and never once the manager is closing.
    if (!timer_.joinable() && !closing_) {
      try {
        timer_ = std::thread([this] { RunTimer(); });
      } catch (const std::system_error&) {
        // No thread to wait with: answer as a time-out rather than never.
      }
    }
    if (!timer_.joinable() || closing_) {
      waiter->result->TryPut(nullptr);
      return waiter->result;
    }
    waiters_.push_back(waiter);
    // The timer must recompute its sleep, as this wait's deadline may be the earliest now.
    WakeLocked();
    return waiter->result;
  }

 private:
  struct Subscription {
    std::shared_ptr<EventQueue> channel;
    std::vector<Filter> filters;
  };
  struct WakeTimer {
    EventManager* manager;
    void operator()() const { manager->Wake(); }
  };
  // One WaitFor: answered exactly once, by the first matching event, its deadline or its stop.
  // Destroyed only outside waiters_lock_, as its stop callback takes that lock.
  struct Waiter {
    std::vector<Filter> filters;
    // One slot is enough because each waiter receives exactly one value.
    std::shared_ptr<EventQueue> result = std::make_shared<EventQueue>(1);
    common::Clock::MonoTime deadline;
    std::stop_token stop;
    std::optional<std::stop_callback<WakeTimer>> on_stop;
  };

  void Wake() {
    std::lock_guard lock(waiters_lock_);
    WakeLocked();
  }
  // Both signals are needed: request_stop ends the timer's SleepUntil on the token it passed, and
  // notify_all ends its idle wait.
  void WakeLocked() {
    wake_.request_stop();
    idle_.notify_all();
  }

  void RunTimer() {
    std::unique_lock lock(waiters_lock_);
    while (!closing_) {
      if (waiters_.empty()) {
        // Nothing to time: not a sleeper on the clock.
        idle_.wait(lock, [&] { return closing_ || !waiters_.empty(); });
        continue;
      }
      const common::Clock::MonoTime now = clock_->Monotonic();
      std::vector<std::shared_ptr<Waiter>> due;
      std::optional<common::Clock::MonoTime> next;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        // A stopped wait is collected here too, so a stop is answered with a null event just like
        // a time-out.
        if ((*it)->deadline <= now || (*it)->stop.stop_requested()) {
          due.push_back(std::move(*it));
          it = waiters_.erase(it);
          continue;
        }
        // Example: deadlines 3s and 7s with now at 5s put the first in due and make next 7s.
        if (!next || (*it)->deadline < *next) next = (*it)->deadline;
        ++it;
      }
      // A new stop_source is needed each pass because a stopped source stays stopped; it is made
      // under the lock, so a wake arriving after the unlock still stops this token and the sleep
      // returns at once.
      wake_ = std::stop_source();
      const std::stop_token woken = wake_.get_token();
      lock.unlock();
      // Answers go out without the lock, and due is cleared before sleeping so the waiters die
      // outside it.
      for (const auto& waiter : due) waiter->result->TryPut(nullptr);
      due.clear();
      // With no next deadline every wait was due, and the loop returns to the idle wait.
      if (next) clock_->SleepUntil(*next, woken);
      lock.lock();
    }
  }

  void AnswerWaiters(const EventPtr& e) {
    std::vector<std::shared_ptr<Waiter>> matching;
    {
      std::lock_guard lock(waiters_lock_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Every matching wait is answered, not only the first: two waits for the same class both
        // get this event.
        if (Accepts((*it)->filters, *e)) {
          matching.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      // The timer need not sleep for waits that are over.
      if (!matching.empty()) WakeLocked();
    }
    for (const auto& waiter : matching) waiter->result->TryPut(e);
  }

  const common::ClockPtr clock_;
  std::shared_mutex lock_;
  std::map<std::string, Subscription> subscriptions_;
  // Guards waiters_, wake_, closing_ and the start of timer_; lock_ guards only subscriptions_.
  std::mutex waiters_lock_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::stop_source wake_;
  bool closing_ = false;
  std::thread timer_;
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

// dynamic_cast means any Event deriving from EventWithPayload has its payload found, not only
// events made by NewWithPayload.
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
