#pragma once

// The run's own way of putting what it wrote on the disk. A backup or a
// restore writes many files; flushing each one on the thread that wrote it
// makes every copy wait for the disk, and flushing the whole file system
// (syncfs) would wait for every other program's unwritten data as well. A
// FileFlusher instead takes the files and folders the run's threads wrote and
// flushes them (fsync) on threads of its own while the run goes on, many at
// once, so that the disk can take them together; wait() returns when all it
// was given so far are on the disk.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/result.h"
#include "support/file_io.h"

namespace mossgrove {

class FileFlusher {
 public:
  explicit FileFlusher(std::size_t threads = kThreads);
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Until everything handed over before the call is on the disk. The first
  // failure of the flusher's life, as "{path}: {reason}".
  Status wait();

  // The open folder `folder` (at `path`), to be flushed like those handed
  // over by the threads' Use.
  void folder(UniqueFd folder, const std::filesystem::path& path);


  // While one lives on a thread, the files that thread commits Relaxed go to
  // `flusher` once their name is in place, and so do the folders their names
  // (and the folders made for them) went into. Made where a batch of writes
  // starts; at its end the last folder it wrote into is handed over too.
  class Use {
   public:
    explicit Use(FileFlusher& flusher);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    FileFlusher* outer_;
  };

  // What the thread's flusher, if any, is to flush: the file `name` in the
  // open folder `folder` (at `path`). None without a flusher.
  static bool active();
  static void file(std::shared_ptr<const UniqueFd> folder, const std::filesystem::path& path, std::string name);
  // A folder that an entry was added to (the file's folder or the parent of a
  // folder made). It is handed over when the thread moves on to another
  // folder or its Use ends, so a folder filled with many files is flushed
  // once.
  static void folder_changed(std::shared_ptr<const UniqueFd> folder, const std::filesystem::path& path);

 private:
  // Many at once: the disk takes flushes that wait together in one go.
  static constexpr std::size_t kThreads = 64;
  // Past this many waiting, a writing thread waits too: each waiting file
  // holds its folder open.
  static constexpr std::size_t kMostWaiting = 4096;

  // Sets the threads and the queue's bound from the descriptors the process
  // may still open, when the first piece of work comes.
  void fit_to_descriptors();

  struct Item {
    std::uint64_t seq = 0;
    std::shared_ptr<const UniqueFd> folder;
    std::filesystem::path path;  // for messages; the folder's own for a folder
    std::string name;            // empty for the folder itself
  };

  void push(Item item);
  void run_thread();
  void flush_one(const Item& item);
  void done(std::uint64_t seq);

  std::size_t threads_wanted_;
  std::size_t most_waiting_ = 0;  // 0 until the first piece of work
  mutable std::mutex mutex_;
  std::condition_variable work_;      // the flushing threads: work came
  std::condition_variable room_;      // a writer: the queue has room again
  std::condition_variable progress_;  // wait(): flushes ended
  std::deque<Item> queue_;
  std::set<std::uint64_t> outstanding_;        // given and not yet flushed
  std::unordered_set<std::string> queued_folders_;  // waiting, not yet started
  std::uint64_t next_seq_ = 1;
  std::optional<std::string> error_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mossgrove
