#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/events.h"

namespace mossgrove::testing {

// Records every event, in order, for tests to inspect and wait on.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::thread::id thread;  // the thread that emitted it
  };

  // Called on the emitting thread before the event is recorded, to look at
  // the world as a listener of the event would find it.
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> on_emit;

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (on_emit) on_emit(name, payload);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload, std::this_thread::get_id()});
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

  // The events (of that name, if one is given) emitted on `thread`. A run
  // reports its files on the thread that runs it, in order. A long file's
  // progress comes from a ticker thread of its own, as often as the machine's
  // speed makes the copy last, so a test that expects an exact list of events
  // takes those of the run's thread.
  std::vector<Event> on_thread(std::thread::id thread, std::string_view name = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.thread == thread && (name.empty() || e.name == name)) out.push_back(e);
    return out;
  }
  // A run the test calls itself runs on the thread that made this sink.
  std::vector<Event> on_test_thread(std::string_view name = {}) const { return on_thread(made_on_, name); }
  // The thread that sent the first event named `name`, such as a run's end.
  std::thread::id thread_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (e.name == name) return e.thread;
    return {};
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
  const std::thread::id made_on_ = std::this_thread::get_id();
};

}  // namespace mossgrove::testing
