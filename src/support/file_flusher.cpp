#include "support/file_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace mossgrove {

namespace {

// The flusher of the thread's current Use, and the folder the thread last
// added an entry to, not yet handed over.
thread_local FileFlusher* current = nullptr;
struct ChangedFolder {
  std::shared_ptr<const UniqueFd> fd;
  fs::path path;
};
thread_local ChangedFolder changed_folder;

}  // namespace

FileFlusher::FileFlusher(std::size_t threads) : threads_wanted_(threads == 0 ? 1 : threads) {}

FileFlusher::~FileFlusher() {
  (void)wait();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FileFlusher::push(Item item) {
  std::unique_lock lock(mutex_);
  if (item.name.empty()) {
    // A folder already waiting is flushed after this entry went in anyway.
    if (!queued_folders_.insert(item.path.native()).second) return;
  }
  progress_.wait(lock, [&] { return queue_.size() < kMostWaiting; });
  item.seq = next_seq_++;
  outstanding_.insert(item.seq);
  queue_.push_back(std::move(item));
  // The threads start with the first piece of work: a run that writes
  // nothing starts none.
  if (threads_.size() < threads_wanted_ && threads_.size() < queue_.size()) threads_.emplace_back([this] { run_thread(); });
  lock.unlock();
  work_.notify_one();
}

void FileFlusher::run_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.name.empty()) queued_folders_.erase(item.path.native());
    lock.unlock();
    progress_.notify_all();
    flush_one(item);
    lock.lock();
    outstanding_.erase(item.seq);
    ++flushed_;
    progress_.notify_all();
  }
}

void FileFlusher::flush_one(const Item& item) {
  const auto failed = [&](const fs::path& path) {
    std::string reason = last_os_error_text();
    const std::lock_guard lock(mutex_);
    if (!error_) error_ = utf8_lossy(path.native()) + ": " + std::move(reason);
  };
  if (item.name.empty()) {
    // A folder opened without read access (O_PATH) cannot be flushed; its
    // files still are.
    if (::fsync(item.folder->get()) != 0 && errno != EBADF) failed(item.path);
    return;
  }
  UniqueFd file(::openat(item.folder->get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    // Replaced or removed since: what is there now is another write's, which
    // flushes its own.
    if (errno != ENOENT) failed(item.path);
    return;
  }
  if (::fsync(file.get()) != 0) failed(item.path);
}

Status FileFlusher::wait() {
  std::unique_lock lock(mutex_);
  const std::uint64_t last = next_seq_ - 1;
  progress_.wait(lock, [&] { return outstanding_.empty() || *outstanding_.begin() > last; });
  if (error_) return fail(*error_);
  return {};
}

std::uint64_t FileFlusher::flushed() const {
  const std::lock_guard lock(mutex_);
  return flushed_;
}

FileFlusher::Use::Use(FileFlusher& flusher) : outer_(current) {
  // A Use inside another on the same thread hands the outer one's folder
  // over first: each folder goes to the flusher its entry was made under.
  if (changed_folder.fd && current) current->push({0, std::move(changed_folder.fd), std::move(changed_folder.path), {}});
  changed_folder = {};
  current = &flusher;
}

FileFlusher::Use::~Use() {
  if (changed_folder.fd && current) current->push({0, std::move(changed_folder.fd), std::move(changed_folder.path), {}});
  changed_folder = {};
  current = outer_;
}

bool FileFlusher::active() { return current != nullptr; }

void FileFlusher::file(std::shared_ptr<const UniqueFd> folder, const fs::path& path, std::string name) {
  if (!current) return;
  folder_changed(folder, path.parent_path());
  current->push({0, std::move(folder), path, std::move(name)});
}

void FileFlusher::folder_changed(std::shared_ptr<const UniqueFd> folder, const fs::path& path) {
  if (!current) return;
  if (changed_folder.fd && changed_folder.path == path) return;
  if (changed_folder.fd) current->push({0, std::move(changed_folder.fd), std::move(changed_folder.path), {}});
  changed_folder = {std::move(folder), path};
}

}  // namespace mossgrove
