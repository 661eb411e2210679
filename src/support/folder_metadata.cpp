/*
 * Reaches a folder inside an open root and brings its permission bits and modification time to the
 * wanted values, working on descriptors so that the folder checked is also the folder changed.
 */
#include "support/folder_metadata.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>


namespace mossgrove {

UniqueFd open_folder_beneath(int root_fd, std::string_view relative) {
  // openat2 refuses an empty path, so the root is answered with a duplicate that can be closed
  // without closing root_fd.
  if (relative.empty()) return UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  struct open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(relative);
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how)));
}

bool stamp_open_folder(int folder, const FolderStamp& stamp) {
  struct stat st{};
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool ok = true;
  if (stamp.mode && (st.st_mode & 07777) != *stamp.mode) ok = ::fchmod(folder, *stamp.mode) == 0;
  if (st.st_mtim.tv_sec != stamp.mtime.tv_sec || st.st_mtim.tv_nsec != stamp.mtime.tv_nsec) {
    // The access time stays as it is. A failed chmod does not stop this step, but the result
    // remains false.
    const struct timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
    ok = ::futimens(folder, times) == 0 && ok;
  }
  return ok;
}

bool apply_folder_stamp(int root_fd, std::string_view relative, const FolderStamp& stamp) {
  UniqueFd dir = open_folder_beneath(root_fd, relative);
  return dir && stamp_open_folder(dir.get(), stamp);
}

}  // namespace mossgrove
