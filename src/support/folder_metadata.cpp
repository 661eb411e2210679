#include "support/folder_metadata.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/file_io.h"

namespace mossgrove {

namespace {

// The folder `relative` below `root_fd` ("" the root itself), reached
// without following a link and without leaving the root.
UniqueFd open_folder_beneath(int root_fd, std::string_view relative) {
  if (relative.empty()) return UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  struct open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(relative);
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how)));
}

}  // namespace

bool apply_folder_stamp(int root_fd, std::string_view relative, const FolderStamp& stamp) {
  UniqueFd dir = open_folder_beneath(root_fd, relative);
  struct stat st{};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool ok = true;
  if (stamp.mode && (st.st_mode & 07777) != *stamp.mode) ok = ::fchmod(dir.get(), *stamp.mode) == 0;
  if (st.st_mtim.tv_sec != stamp.mtime.tv_sec || st.st_mtim.tv_nsec != stamp.mtime.tv_nsec) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
    ok = ::futimens(dir.get(), times) == 0 && ok;
  }
  return ok;
}

bool flush_folder(int root_fd, std::string_view relative) {
  UniqueFd dir = open_folder_beneath(root_fd, relative);
  return dir && ::fsync(dir.get()) == 0;
}

}  // namespace mossgrove
