#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"

// The in-process event bus: publishers send events named by a domain and a class; every
// subscriber whose filters accept one receives it on its own bounded queue.
namespace vlbodvar::framework::event {

class Event {
 public:
  virtual ~Event() = default;
  virtual std::string Class() const = 0;
  virtual std::string Domain() const = 0;
};

// An event that also carries a value of any type.
class EventWithPayload : public Event {
 public:
  virtual const std::any& Payload() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;
// A subscriber's queue. A null event on a WaitFor queue means the wait timed out.
using EventQueue = common::BoundedQueue<EventPtr>;

std::shared_ptr<const Event> New(std::string domain, std::string event_class);
std::shared_ptr<const EventWithPayload> NewWithPayload(std::string domain, std::string event_class,
                                                       std::any payload);

// The payload of an event that carries one, else nullptr.
const std::any* PayloadOf(const Event& e);

// Accepts or refuses an event. Filters run under the bus's read lock and must not subscribe or
// unsubscribe.
using Filter = std::function<bool(const Event&)>;
using FilterFn = Filter;

// Accepts events whose domain is exactly `domain` (case-sensitive).
Filter WaitForDomain(std::string domain);
// Accepts events whose class is exactly `event_class` (case-sensitive).
Filter WaitForClass(std::string event_class);
// Accepts an event when every filter does, asking them in order; an empty list accepts all.
Filter And(std::vector<Filter> filters);

class Manager {
 public:
  virtual ~Manager() = default;
  // Offers the event to every accepting subscriber without waiting; a full queue loses it.
  virtual void Publish(EventPtr e) = 0;
  // The subscriber's queue. An id already subscribed keeps its queue and its first filters.
  virtual std::shared_ptr<EventQueue> Subscribe(const std::string& id, size_t capacity,
                                                std::vector<Filter> filters = {}) = 0;
  // Stops delivery to the subscriber; its queue is not closed.
  virtual void Unsubscribe(const std::string& id) = 0;
  // A queue that receives exactly one value: the first matching event, or a null event when
  // `timeout` (of monotonic time) passes first or `stop` is requested.
  virtual std::shared_ptr<EventQueue> WaitFor(std::chrono::nanoseconds timeout,
                                              std::vector<Filter> filters = {},
                                              std::stop_token stop = {}) = 0;
};

// Waits are timed on `clock`; the system clock when null.
std::shared_ptr<Manager> NewManager(common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::framework::event
