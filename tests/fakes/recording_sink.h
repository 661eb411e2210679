#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/events.h"

namespace mossgrove::testing {

// Records every event, in order, for tests to inspect and wait on.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  // Called on the emitting thread before the event is recorded, to look at
  // the world as a listener of the event would find it.
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> on_emit;

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (on_emit) on_emit(name, payload);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  // Waits until at least `count` events of that name arrived; false on time-out.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_)
        if (e.name == name) ++n;
      return n >= count;
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace mossgrove::testing
