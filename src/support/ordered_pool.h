#pragma once

// Runs tasks on a few worker threads and hands their results back in the
// order they were submitted. The caller submits while there is room and takes
// results from the front; a slow task at the front holds back only what was
// submitted after it, never the workers, because each worker takes the next
// waiting task as soon as it is free. The window bounds how many tasks are
// waiting, running or finished-but-not-taken, so the memory held and the files
// a task may keep open stay bounded whatever the number of tasks.
//
// Results known without any work (a file the caller settles itself) are
// queued in order too, without waking a worker.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mossgrove {

// The number of workers for file work on this machine: one per hardware
// thread, at least one and at most `most`. Beyond a handful of threads the
// disk, not the processor, sets the pace.
inline std::size_t default_pool_size(std::size_t most = 8) {
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, most);
}

// Tasks queued per worker by default: enough that a worker never waits for
// its next task, few enough that a long task at the front holds back little.
inline constexpr std::size_t kTasksPerWorker = 4;

template <class Out>
class OrderedPool {
 public:
  explicit OrderedPool(std::size_t workers)
      : OrderedPool(workers, std::max<std::size_t>(workers, 1) * kTasksPerWorker) {}
  // `window` is the most tasks submitted and not yet taken; ready results
  // count against a backlog of `kReadyPerTask` times that.
  OrderedPool(std::size_t workers, std::size_t window)
      : window_(std::max<std::size_t>(window, 1)), backlog_(window_ * kReadyPerTask) {
    workers = std::max<std::size_t>(workers, 1);
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Tasks not yet started are dropped; running ones finish first.
  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting_.clear();
    }
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Whether another task (or ready result) may be submitted now.
  bool has_room() const {
    std::lock_guard lock(mutex_);
    return tasks_ < window_ && slots_.size() < backlog_;
  }

  // Nothing submitted is left to take.
  bool empty() const {
    std::lock_guard lock(mutex_);
    return slots_.empty();
  }

  // Queues a task. The caller checks has_room() first; submitting beyond the
  // window still works but no longer bounds what is held.
  void submit(std::function<Out()> task) {
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_.emplace_back();
      slot.task = std::move(task);
      slot.counted = true;
      waiting_.push_back(&slot);
      ++tasks_;
    }
    work_ready_.notify_one();
  }

  // Queues a result that needs no work, behind everything submitted before.
  void submit_ready(Out value) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_.emplace_back();
    slot.out.emplace(std::move(value));
    slot.done = true;
  }

  // The oldest result, waiting for it to be done. The pool must not be empty.
  // An exception thrown by the task is thrown here.
  Out take() {
    std::unique_lock lock(mutex_);
    front_done_.wait(lock, [&] { return slots_.front().done; });
    return pop_front(lock);
  }

  // The oldest result when it is done; none when it is not (or nothing waits).
  std::optional<Out> try_take() {
    std::unique_lock lock(mutex_);
    if (slots_.empty() || !slots_.front().done) return std::nullopt;
    return pop_front(lock);
  }

 private:
  // Ready results are cheap to hold; they may queue up behind one long task.
  static constexpr std::size_t kReadyPerTask = 32;

  struct Slot {
    std::function<Out()> task;
    std::optional<Out> out;
    std::exception_ptr error;
    bool done = false;
    bool counted = false;  // a task, counted in tasks_ until taken
  };

  Out pop_front(std::unique_lock<std::mutex>&) {
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot.counted) --tasks_;
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(*slot.out);
  }

  void work() {
    for (;;) {
      Slot* slot = nullptr;
      std::function<Out()> task;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        slot = waiting_.front();
        waiting_.pop_front();
        task = std::move(slot->task);
      }
      std::optional<Out> out;
      std::exception_ptr error;
      try {
        out.emplace(task());
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slot->out = std::move(out);
        slot->error = error;
        slot->done = true;
      }
      front_done_.notify_all();
    }
  }

  const std::size_t window_;
  const std::size_t backlog_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable front_done_;
  // Every submission in order; a std::deque keeps the addresses of its
  // elements while it grows at the back and shrinks at the front.
  std::deque<Slot> slots_;
  std::deque<Slot*> waiting_;  // tasks no worker has started
  std::size_t tasks_ = 0;      // tasks submitted and not taken
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mossgrove
