#pragma once
// Progress for long files, shown from a thread of its own. Workers register
// each file they copy for the time they copy it and add the bytes they read;
// every kFileBytesInterval the ticker shows the earliest-begun file that has
// been copying for at least that long. Being its own thread, it keeps showing
// a file whose reads or writes stall (a slow drive, the kernel holding back a
// writer with too much unwritten data), so the page hears from a long copy at
// least every half second whatever the disk does.
//
// It also keeps the bytes of every file copied under it, finished or still
// under way, so that a run's progress counts all that was written while many
// files are copied at once, not one file's bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/file_io.h"

namespace mossgrove {

class LongFileTicker {
 private:
  struct Entry {
    Entry(const void* i, std::uint64_t s) : item(i), size(s) {}
    const void* item;
    std::uint64_t size;
    std::atomic<std::uint64_t> done{0};
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  };

 public:
  // Called on the ticker's thread with a file's registration `item`, the
  // bytes read of it so far, its size and bytes_done() as of that moment.
  // While it runs the file stays registered, so what `item` points at is
  // still the worker's.
  using Show =
      std::function<void(const void* item, std::uint64_t done, std::uint64_t size, std::uint64_t all_done)>;

  explicit LongFileTicker(Show show)
      : show_(std::move(show)), thread_([this](std::stop_token stop) { loop(stop); }) {}
  ~LongFileTicker() {
    thread_.request_stop();
    thread_.join();
  }
  LongFileTicker(const LongFileTicker&) = delete;
  LongFileTicker& operator=(const LongFileTicker&) = delete;

  // One file being copied, from construction to destruction, on the thread
  // that copies it: the bytes its reads report on that thread are counted.
  // When it ends its whole size counts as done (in the same step that takes
  // its partial bytes away, so the sum never dips or doubles), unless it was
  // dropped: a copy that will be made again.
  class Copying {
   public:
    Copying(LongFileTicker& ticker, const void* item, std::uint64_t size)
        : ticker_(ticker), listening_([this](std::uint64_t bytes) { entry_->done += bytes; }) {
      std::lock_guard lock(ticker_.mutex_);
      entry_ = ticker_.files_.emplace(ticker_.files_.end(), item, size);
    }
    ~Copying() {
      std::lock_guard lock(ticker_.mutex_);
      if (!dropped_) ticker_.finished_ += entry_->size;
      ticker_.files_.erase(entry_);
    }
    Copying(const Copying&) = delete;
    Copying& operator=(const Copying&) = delete;

    void drop() { dropped_ = true; }

   private:
    LongFileTicker& ticker_;
    std::list<Entry>::iterator entry_;
    BytesReadListener listening_;
    bool dropped_ = false;
  };

  // How many files are being copied now.
  std::size_t copying() {
    std::lock_guard lock(mutex_);
    return files_.size();
  }

  // The sizes of the files whose copies ended, and the bytes read so far of
  // those under way.
  std::uint64_t bytes_done() {
    std::lock_guard lock(mutex_);
    return bytes_done_locked();
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, kFileBytesInterval, [] { return false; });
      if (stop.stop_requested()) return;
      const auto due = std::chrono::steady_clock::now() - kFileBytesInterval;
      const Entry* oldest = nullptr;
      for (const Entry& e : files_)
        if (e.began <= due && (!oldest || e.began < oldest->began)) oldest = &e;
      // A version saved first, or a file that grew, reads more than its size.
      if (oldest) show_(oldest->item, std::min(oldest->done.load(), oldest->size), oldest->size, bytes_done_locked());
    }
  }

  std::uint64_t bytes_done_locked() const {
    std::uint64_t sum = finished_;
    for (const Entry& e : files_) sum += std::min(e.done.load(), e.size);
    return sum;
  }

  Show show_;
  // Recursive: what `show_` sends may lead back here on this thread (a
  // cancel requested by whoever hears the event asks how many files are
  // being copied).
  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  std::list<Entry> files_;
  std::uint64_t finished_ = 0;
  std::jthread thread_;
};

}  // namespace mossgrove
