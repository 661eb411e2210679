#pragma once

// Small concurrency building blocks shared by the whole core: cancellation
// handles and tokens, a bounded closable channel (Sender/Receiver), a
// mutex-guarded value that notices when an exception left it half-changed
// (Guarded), a registry of running jobs by key (JobRegistry), and the task
// group that background work is started on (TaskGroup, program_tasks,
// spawn_task; ProgramTasksScope lends a running program's own group).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

namespace mossgrove {

// A cancellation handle: copies share one flag. The command that starts a long
// operation creates it; other tasks fire it; the operation only reads it.
using CancelHandle = std::stop_source;
using CancelToken = std::stop_token;

// ---------------------------------------------------------------------------
// Channel

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;

  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies count as separate senders; once every sender is
// gone the receiver sees "closed" after draining what was sent.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->writable.wait(lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->readable.notify_one();
    return true;
  }

  // Never waits; false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive || core_->queue.size() >= core_->capacity) return false;
    core_->queue.push_back(std::move(value));
    core_->readable.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->readable.notify_all();
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for a value; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    auto r = recv_until(std::chrono::steady_clock::time_point::max(), std::stop_token{});
    return std::move(r.value);
  }

  // Waits at most `timeout`.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return recv_until(std::chrono::steady_clock::now() + timeout, stop);
  }

  // Waits until `deadline`, or until `stop` is requested (reported as Timeout).
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      core_->readable.wait(lock, stop, ready);
    } else {
      core_->readable.wait_until(lock, stop, deadline, ready);
    }
    if (!core_->queue.empty()) {
      T v = std::move(core_->queue.front());
      core_->queue.pop_front();
      core_->writable.notify_one();
      return {RecvStatus::Value, std::move(v)};
    }
    if (core_->senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Timeout, std::nullopt};
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->queue.clear();
      core_->writable.notify_all();
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---------------------------------------------------------------------------
// Guarded

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// A value behind a mutex that is held only for one short lookup, insertion or
// removal. If an exception escapes the function run under the lock, the value
// may be half-changed: the guard marks itself poisoned and every later access
// fails with an error text instead of reading it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  auto with(F&& f) -> Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(kPoisonedLockText);
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(value_);
        return {};
      } else {
        return std::forward<F>(f)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// ---------------------------------------------------------------------------
// JobRegistry

// Per-job entries of running background work (a watcher's or scheduler's stop
// sender, a waiting backup's decision sender), behind one lock held only for
// one lookup, insertion or removal. Dropping a taken entry outside the lock
// is what ends or releases the work behind it.
template <class V>
class JobRegistry {
 public:
  // Inserts, handing back the entry that was there.
  Result<std::optional<V>> insert(const std::string& job_id, V value) {
    return entries_.with([&](auto& m) -> std::optional<V> {
      auto [it, inserted] = m.try_emplace(job_id, std::move(value));
      if (inserted) return std::nullopt;
      return std::exchange(it->second, std::move(value));
    });
  }

  // Removes the job's entry and hands it back, if there is one.
  Result<std::optional<V>> take(const std::string& job_id) {
    return entries_.with([&](auto& m) -> std::optional<V> {
      auto it = m.find(job_id);
      if (it == m.end()) return std::nullopt;
      V v = std::move(it->second);
      m.erase(it);
      return v;
    });
  }

  // Inserts only when the key is free; false (and nothing changed) when it
  // is taken.
  Result<bool> try_insert(const std::string& job_id, V value) {
    return entries_.with([&](auto& m) { return m.try_emplace(job_id, std::move(value)).second; });
  }

  Result<bool> contains(const std::string& job_id) {
    return entries_.with([&](auto& m) { return m.contains(job_id); });
  }

  Result<std::vector<std::string>> job_ids() {
    return entries_.with([](auto& m) {
      std::vector<std::string> ids;
      for (const auto& [id, v] : m) ids.push_back(id);
      return ids;
    });
  }

 protected:
  Guarded<std::map<std::string, V>> entries_;
};

// ---------------------------------------------------------------------------
// Tasks

// Threads started as a group and joined together: the program keeps a handle
// to every task it starts, so that shutdown can wait for all of them after
// asking them to stop. Tasks that have finished are joined as new ones start.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  void spawn(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([body = std::move(body), done] {
      body();
      done->store(true);
    });
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      tasks_.push_back({std::move(thread), std::move(done)});
    }
    // `finished` joins here, outside the lock; those threads have already
    // left their bodies.
  }

  // Waits for every task started so far, and for those they start meanwhile.
  void join_all() {
    for (;;) {
      std::vector<Task> running;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        running.swap(tasks_);
      }
      for (auto& t : running) {
        // A task that joins its own group (shutdown begun from a task) must
        // not wait for itself.
        if (t.thread.get_id() == std::this_thread::get_id()) {
          t.thread.detach();
        } else {
          t.thread.join();
        }
      }
    }
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

namespace detail {
inline std::atomic<TaskGroup*> owned_program_tasks{nullptr};
}  // namespace detail

// The tasks of the program: command bodies, trigger loops, start-up work.
// While a running program has lent its own group (ProgramTasksScope), that
// group, which the program stops, joins and destroys. Code that runs with no
// program around it (a test of one module) gets a group that is never
// destroyed, so a task such a test leaves behind is not waited for at exit.
inline TaskGroup& program_tasks() {
  if (TaskGroup* owned = detail::owned_program_tasks.load(std::memory_order_acquire)) return *owned;
  static TaskGroup* unowned = new TaskGroup;
  return *unowned;
}

// Makes `group` the program's task group for as long as the scope lives. Its
// owner joins the group before the scope ends, so no task outlives it. One
// scope at a time; a nested one puts back the group it replaced.
class ProgramTasksScope {
 public:
  explicit ProgramTasksScope(TaskGroup& group)
      : previous_(detail::owned_program_tasks.exchange(&group, std::memory_order_acq_rel)) {}
  ~ProgramTasksScope() { detail::owned_program_tasks.store(previous_, std::memory_order_release); }
  ProgramTasksScope(const ProgramTasksScope&) = delete;
  ProgramTasksScope& operator=(const ProgramTasksScope&) = delete;

 private:
  TaskGroup* previous_;
};

// Runs a function as a task of its own in the program's task group; whoever
// needs the result passes a channel in.
inline void spawn_task(std::function<void()> body) { program_tasks().spawn(std::move(body)); }

// Sleeps for `d` or until `stop` is requested; false when woken by the stop.
template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace mossgrove
