// The recursive watcher on inotify. inotify watches single folders, so the
// tree is walked once and every folder gets its own watch; folders that appear
// later get theirs when their creation (or arrival by a move) is seen.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file_watch.h"
#include "support/os_error.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_under(const fs::path& p, const fs::path& dir) {
  const auto& a = p.native();
  const auto& b = dir.native();
  if (a.size() < b.size() || a.compare(0, b.size(), b) != 0) return false;
  return a.size() == b.size() || a[b.size()] == '/' || (!b.empty() && b.back() == '/');
}

class InotifyWatcher final : public RecursiveWatcher {
 public:
  InotifyWatcher(int ifd, int wake_fd, FileChangeCallback cb) : ifd_(ifd), wake_fd_(wake_fd), callback_(std::move(cb)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    ::close(ifd_);
    ::close(wake_fd_);
  }

  Status watch(const fs::path& root) override {
    std::lock_guard lock(mutex_);
    // The root itself is followed when it is a link to a folder: a watch on
    // the link would never see changes directly inside the folder. Below it
    // links are never followed.
    int wd = inotify_add_watch(ifd_, root.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return fail(os_error_text(errno));
    paths_[wd] = root;
    roots_.push_back(root);
    add_tree(root, false);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Watches every folder below `dir` (not following links, so a link cycle
  // cannot make the walk endless). With `report`, what is found is reported
  // as created: it may have appeared before its folder's watch existed.
  void add_tree(const fs::path& dir, bool report) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      if (ec != std::errc::not_a_directory) deliver(fail(dir.string() + ": " + error_code_text(ec)));
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        deliver(fail(dir.string() + ": " + error_code_text(ec)));
        break;
      }
      const auto& p = it->path();
      if (report) deliver(FileChange{FileChangeKind::Create, {p}});
      std::error_code sec;
      if (!it->is_symlink(sec) && it->is_directory(sec)) {
        int wd = inotify_add_watch(ifd_, p.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) {
          deliver(fail(p.string() + ": " + os_error_text(errno)));
          it.disable_recursion_pending();
        } else {
          paths_[wd] = p;
        }
      }
    }
  }

  void deliver(Result<FileChange> r) {
    if (callback_) callback_(std::move(r));
  }

  // The watches of a folder and everything below it, as they are now.
  std::vector<int> watches_under(const fs::path& dir) const {
    std::vector<int> wds;
    for (const auto& [wd, p] : paths_)
      if (is_under(p, dir)) wds.push_back(wd);
    return wds;
  }

  // A watched folder was renamed inside the tree: its watches stay, only the
  // paths of the folder and everything below it change. By watch, not by
  // path: a new folder made meanwhile under the old name keeps its own.
  void rewrite(const std::vector<int>& wds, const fs::path& from, const fs::path& to) {
    for (int wd : wds) {
      auto it = paths_.find(wd);
      if (it != paths_.end() && is_under(it->second, from)) it->second = to / it->second.lexically_relative(from);
    }
  }

  // A watched folder left the tree: its watches would keep reporting paths
  // that no longer lie below the root. Only the watches it took along go.
  void forget(const std::vector<int>& wds) {
    for (int wd : wds) {
      if (paths_.erase(wd) > 0) inotify_rm_watch(ifd_, wd);
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Changes were lost: report one change for the whole tree and pick up any
      // folder that was created unseen.
      for (const auto& r : roots_) {
        deliver(FileChange{FileChangeKind::Rescan, {r}});
        add_tree(r, false);
      }
      return;
    }
    auto found = paths_.find(ev.wd);
    if (found == paths_.end()) return;
    if (ev.mask & IN_IGNORED) {
      paths_.erase(found);
      return;
    }
    const fs::path base = found->second;
    const bool is_root = std::find(roots_.begin(), roots_.end(), base) != roots_.end();
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Below the root the parent folder reports these; only the root's own
      // removal or move needs reporting here.
      if (is_root && ev.len == 0) deliver(FileChange{FileChangeKind::Remove, {base}});
      return;
    }
    fs::path p = ev.len > 0 ? base / ev.name : base;
    const bool dir = ev.mask & IN_ISDIR;
    FileChangeKind kind = FileChangeKind::Modify;
    if (ev.mask & IN_CREATE) {
      kind = FileChangeKind::Create;
    } else if (ev.mask & IN_DELETE) {
      kind = FileChangeKind::Remove;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      kind = FileChangeKind::Rename;
    } else if (ev.mask & IN_ATTRIB) {
      kind = FileChangeKind::Attributes;
    }
    deliver(FileChange{kind, {p}});
    if (!dir) return;
    if (ev.mask & IN_CREATE) {
      int wd = inotify_add_watch(ifd_, p.c_str(), kWatchMask | IN_ONLYDIR);
      if (wd >= 0) {
        paths_[wd] = p;
        add_tree(p, true);
      } else if (errno != ENOENT) {
        deliver(fail(p.string() + ": " + os_error_text(errno)));
      }
    } else if (ev.mask & IN_MOVED_FROM) {
      pending_moves_[ev.cookie] = PendingMove{p, watches_under(p), false};
    } else if (ev.mask & IN_MOVED_TO) {
      auto m = pending_moves_.find(ev.cookie);
      if (m != pending_moves_.end()) {
        rewrite(m->second.watches, m->second.from, p);
        pending_moves_.erase(m);
      } else {
        // Moved in from outside: it brings no events for its contents.
        int wd = inotify_add_watch(ifd_, p.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd >= 0) {
          paths_[wd] = p;
          add_tree(p, true);
        }
      }
    }
  }

  // A folder's move out pairs with its move in by cookie; the two normally
  // come in one read, but may be split across two. A half that stays alone
  // for a whole further read (or a short quiet spell) moved out of the tree.
  void expire_moves(bool all) {
    for (auto it = pending_moves_.begin(); it != pending_moves_.end();) {
      if (all || it->second.aged) {
        forget(it->second.watches);
        it = pending_moves_.erase(it);
      } else {
        it->second.aged = true;
        ++it;
      }
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (!pending_moves_.empty()) timeout = 50;
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        deliver(fail(os_error_text(errno)));
        return;
      }
      if (fds[1].revents) return;
      std::lock_guard lock(mutex_);
      if (n == 0) {
        expire_moves(true);
        continue;
      }
      ssize_t len = ::read(ifd_, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        deliver(fail(os_error_text(errno)));
        return;
      }
      for (char* ptr = buf; ptr < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(ptr);
        handle(*ev);
        ptr += sizeof(inotify_event) + ev->len;
      }
      expire_moves(false);
    }
  }

  struct PendingMove {
    fs::path from;
    std::vector<int> watches;  // the folder's and those below it, at the move
    bool aged = false;
  };

  int ifd_;
  int wake_fd_;
  FileChangeCallback callback_;
  std::mutex mutex_;
  std::unordered_map<int, fs::path> paths_;
  std::vector<fs::path> roots_;
  std::map<std::uint32_t, PendingMove> pending_moves_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<RecursiveWatcher>> make_recursive_watcher(FileChangeCallback callback) {
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail(os_error_text(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(ifd);
    return fail(os_error_text(e));
  }
  return std::unique_ptr<RecursiveWatcher>(std::make_unique<InotifyWatcher>(ifd, wake, std::move(callback)));
}

}  // namespace mossgrove
