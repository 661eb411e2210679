// The recursive watcher on inotify. inotify watches single folders, so the
// tree is walked once and every folder gets its own watch; folders that appear
// later get theirs when their creation (or arrival by a move) is seen.
//
// Every watcher of the process shares one inotify instance and one reading
// thread (the hub): the number of instances per user is small (128 by
// default, fewer on a desktop where other programs hold some), and one
// instance per job would silently leave the jobs beyond it unwatched. Two
// watchers over overlapping trees share the kernel's watch of a folder; the
// hub keeps it while any of them holds it.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/file_watch.h"
#include "support/folder_walk.h"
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

class InotifyWatcher;

// The one inotify instance of the process and the thread that reads it. Its
// lock is held while events are handed to the watchers (so a watcher being
// destroyed waits for a notification in progress) and while a watcher adds or
// drops watches; the watchers' callbacks run under it and must not create or
// destroy watchers.
class InotifyHub {
 public:
  // The hub, started at first use and kept for the life of the process.
  static Result<InotifyHub*> instance() {
    static Result<InotifyHub*> hub = []() -> Result<InotifyHub*> {
      int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) return fail(os_error_text(errno));
      return new InotifyHub(fd);
    }();
    return hub;
  }

  std::mutex& mutex() { return mutex_; }

  // With the lock held: watches `p` for `owner`, sharing the kernel's watch
  // when another watcher holds the folder already. The watch descriptor, or
  // -1 with errno set.
  int add(InotifyWatcher* owner, const fs::path& p, std::uint32_t mask) {
    int wd = inotify_add_watch(fd_, p.c_str(), mask);
    if (wd < 0) return wd;
    auto& holders = holders_[wd];
    if (std::find(holders.begin(), holders.end(), owner) == holders.end()) holders.push_back(owner);
    return wd;
  }

  // With the lock held: `owner` lets go of the watch; the kernel's watch goes
  // with its last holder.
  void remove(InotifyWatcher* owner, int wd) {
    auto it = holders_.find(wd);
    if (it == holders_.end()) return;
    std::erase(it->second, owner);
    if (it->second.empty()) {
      inotify_rm_watch(fd_, wd);
      holders_.erase(it);
    }
  }

  // With the lock held.
  void attach(InotifyWatcher* w) {
    watchers_.push_back(w);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  void detach(InotifyWatcher* w, const std::vector<int>& wds) {
    for (int wd : wds) remove(w, wd);
    std::erase(watchers_, w);
  }

 private:
  explicit InotifyHub(int fd) : fd_(fd) {}
  void run();

  int fd_;
  std::mutex mutex_;
  std::unordered_map<int, std::vector<InotifyWatcher*>> holders_;
  std::vector<InotifyWatcher*> watchers_;
  std::thread thread_;  // runs for the life of the process
};

class InotifyWatcher final : public RecursiveWatcher {
 public:
  InotifyWatcher(InotifyHub& hub, FileChangeCallback cb) : hub_(hub), callback_(std::move(cb)) {}

  ~InotifyWatcher() override {
    std::lock_guard lock(hub_.mutex());
    std::vector<int> wds;
    for (const auto& [wd, p] : paths_) wds.push_back(wd);
    hub_.detach(this, wds);
  }

  Status watch(const fs::path& root) override {
    std::lock_guard lock(hub_.mutex());
    // The root itself is followed when it is a link to a folder: a watch on
    // the link would never see changes directly inside the folder. Below it
    // links are never followed.
    int wd = hub_.add(this, root, kWatchMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return fail(os_error_text(errno));
    if (!attached_) {
      hub_.attach(this);
      attached_ = true;
    }
    paths_[wd] = root;
    roots_.push_back(root);
    add_tree(root, false);
    return {};
  }

  // The hub's calls, with its lock held.
  bool has_pending_moves() const { return !pending_moves_.empty(); }
  void lost_events() {
    // Changes were lost: report one change for the whole tree and pick up any
    // folder that was created unseen.
    for (const auto& r : roots_) {
      deliver(FileChange{FileChangeKind::Rescan, {r}});
      add_tree(r, false);
    }
  }
  // After a batch of events was handed out, or after a quiet spell.
  void batch_done(bool quiet) { expire_moves(quiet); }

  void handle(const inotify_event& ev) {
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
      int wd = hub_.add(this, p, kWatchMask | IN_ONLYDIR);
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
        int wd = hub_.add(this, p, kWatchMask | IN_ONLYDIR);
        if (wd >= 0) {
          paths_[wd] = p;
          add_tree(p, true);
        }
      }
    }
  }

 private:
  // Watches every folder below `dir` through the one folder walk (links are
  // not followed and no folder is entered twice, so the walk always ends).
  // With `report`, what is found is reported as created: it may have appeared
  // before its folder's watch existed. A folder that cannot be read (one the
  // user may not enter, or one that is no folder by now) is passed over
  // quietly.
  void add_tree(const fs::path& dir, bool report) {
    walk_tree(
        dir.native(),
        [&](const WalkVisit& v) {
          const fs::path p(v.full);
          if (report) deliver(FileChange{FileChangeKind::Create, {p}});
          if (v.kind != EntryKind::Folder) return WalkNext::Continue;
          const int wd = hub_.add(this, p, kWatchMask | IN_ONLYDIR);
          if (wd < 0) {
            deliver(fail(p.string() + ": " + os_error_text(errno)));
            return WalkNext::SkipFolder;
          }
          paths_[wd] = p;
          return WalkNext::Continue;
        },
        [&](const std::string& folder, const Error& error) {
          if (error.kind() == ErrorKind::Permission || error.kind() == ErrorKind::NotAFolder) return;
          deliver(fail(folder + ": " + error));
        });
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
      if (paths_.erase(wd) > 0) hub_.remove(this, wd);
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

  struct PendingMove {
    fs::path from;
    std::vector<int> watches;  // the folder's and those below it, at the move
    bool aged = false;
  };

  InotifyHub& hub_;
  FileChangeCallback callback_;
  bool attached_ = false;
  std::unordered_map<int, fs::path> paths_;
  std::vector<fs::path> roots_;
  std::map<std::uint32_t, PendingMove> pending_moves_;
};

void InotifyHub::run() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[1] = {{fd_, POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      for (auto* w : watchers_)
        if (w->has_pending_moves()) timeout = 50;
    }
    int n = ::poll(fds, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (n == 0) {
      for (auto* w : watchers_) w->batch_done(true);
      continue;
    }
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len <= 0) continue;  // EAGAIN or EINTR: the next poll tells
    for (char* ptr = buf; ptr < buf + len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(ptr);
      ptr += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto* w : watchers_) w->lost_events();
        continue;
      }
      auto it = holders_.find(ev->wd);
      if (it == holders_.end()) continue;
      // A copy: a watcher may add or drop watches while it handles one.
      const std::vector<InotifyWatcher*> holders = it->second;
      for (auto* w : holders) w->handle(*ev);
      if (ev->mask & IN_IGNORED) holders_.erase(ev->wd);
    }
    for (auto* w : watchers_) w->batch_done(false);
  }
}

}  // namespace

Result<std::unique_ptr<RecursiveWatcher>> make_recursive_watcher(FileChangeCallback callback) {
  auto hub = InotifyHub::instance();
  if (!hub) return fail(hub.error());
  return std::unique_ptr<RecursiveWatcher>(std::make_unique<InotifyWatcher>(**hub, std::move(callback)));
}

}  // namespace mossgrove
