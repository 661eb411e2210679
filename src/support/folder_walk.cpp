/*
 * Lists folders through getdents64 and builds a depth-first walk on top. walk_tree trims the root
 * and hands the callbacks to a TreeWalk, which reads one listing, visits its entries and recurses
 * where the visitor agrees. The set of device and inode pairs is shared by the whole recursion.
 */
#include "support/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {

bool read_folder(const std::string& path, std::vector<FolderEntry>& out, dev_t& dev, ino_t& ino,
                 UniqueFd* keep_open) {
  struct stat st{};
  if (!read_folder_at(AT_FDCWD, path.c_str(), false, out, st, keep_open)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

bool read_folder_at(int at, const char* name, bool no_link, std::vector<FolderEntry>& out, struct stat& st,
                    UniqueFd* keep_open) {
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_link ? O_NOFOLLOW : 0)));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  // A folder that cannot be opened leaves `out` as it was; a read that fails later leaves part of
  // the listing in it.
  out.clear();
  // Sharing one buffer per thread works because the names are copied into `out` before the call
  // returns, so a later call may overwrite it.
  alignas(8) static thread_local char buf[32768];
  while (true) {
    const ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      // Records vary in length. The step is taken before the `continue`s below, or a skipped entry
      // would be parsed forever.
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char t = e->d_type;
      if (t == DT_UNKNOWN) {
        struct stat es{};
        if (::fstatat(fd.get(), name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        t = S_ISREG(es.st_mode) ? DT_REG : S_ISDIR(es.st_mode) ? DT_DIR : S_ISLNK(es.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      const EntryKind kind = t == DT_REG   ? EntryKind::File
                             : t == DT_DIR ? EntryKind::Folder
                             : t == DT_LNK ? EntryKind::Link
                                           : EntryKind::Other;
      out.push_back({name, kind});
    }
  }
  if (keep_open) *keep_open = std::move(fd);
  return true;
}

namespace {

// Holds the callbacks by reference, so it must not outlive the walk_tree call.
struct TreeWalk {
  const std::function<WalkNext(const WalkVisit&)>& visit;
  const std::function<void(const std::string&, const Error&)>& on_error;
  FolderLinks links;
  std::set<std::pair<dev_t, ino_t>> seen;

  void folder(const std::string& path, const std::string& rel) {
    std::vector<FolderEntry> entries;
    dev_t dev{};
    ino_t ino{};
    if (!read_folder(path, entries, dev, ino)) {
      if (on_error) on_error(path, last_os_error_text());
      return;
    }
    // The identity comes from the opened folder, so one reached again is listed once more, but its
    // entries are not visited again.
    if (!seen.emplace(dev, ino).second) return;
    for (const auto& e : entries) {
      const std::string full = path + "/" + e.name;
      const std::string relative = rel.empty() ? e.name : rel + "/" + e.name;
      EntryKind kind = e.kind;
      struct stat st{};
      // stat looks through the link; a dangling one fails here and stays a Link.
      if (kind == EntryKind::Link && links == FolderLinks::Follow && ::stat(full.c_str(), &st) == 0)
        kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Link;
      const WalkNext next = visit(WalkVisit{full, relative, e.name, kind});
      if (kind == EntryKind::Folder && next == WalkNext::Continue) folder(full, relative);
    }
  }
};

}  // namespace

void walk_tree(const std::string& root, const std::function<WalkNext(const WalkVisit&)>& visit,
               const std::function<void(const std::string&, const Error&)>& on_error, FolderLinks links) {
  // Trailing slashes would double up in the joined paths: "/data//" becomes "/data", while "/" is
  // kept.
  std::string top = root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  TreeWalk walk{visit, on_error, links, {}};
  walk.folder(top, "");
}

}  // namespace mossgrove
