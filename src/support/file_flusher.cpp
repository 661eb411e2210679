#include "support/file_flusher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// How many more descriptors the process may open now: its limit less those
// open. Unknown counts as a quarter of the limit free.
std::size_t descriptors_free() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  DIR* open_fds = ::opendir("/proc/self/fd");
  if (!open_fds) return most / 4;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(open_fds))
    if (entry->d_name[0] != '.') ++open;
  ::closedir(open_fds);
  return open >= most ? 0 : most - open;
}

}  // namespace

void FileFlusher::fit_to_descriptors() {
  // Each flushing thread opens the file it flushes, and each waiting entry
  // may hold a folder open that its writer has left: together at most a
  // quarter of what is free, so that the run's own writers never find the
  // descriptors taken.
  const std::size_t share = std::max<std::size_t>(descriptors_free() / 8, 1);
  threads_wanted_ = std::min(threads_wanted_, share);
  most_waiting_ = std::min(kMostWaiting, share);
}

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
  if (most_waiting_ == 0) fit_to_descriptors();
  room_.wait(lock, [&] { return queue_.size() < most_waiting_; });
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
    // One place freed: one writer goes on.
    room_.notify_one();
    flush_one(item);
    lock.lock();
    outstanding_.erase(item.seq);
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

void FileFlusher::folder(UniqueFd folder, const fs::path& path) {
  push({0, std::make_shared<const UniqueFd>(std::move(folder)), path, {}});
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
