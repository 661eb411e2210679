#include "support/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

#include "support/os_error.h"

namespace mossgrove {

FolderLock FolderLock::try_take(const std::filesystem::path& folder, Mode mode) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FolderLock(UniqueFd(), State::Failed, last_os_error_text());
#if MOSSGROVE_TEST_HOOKS
  // Tests play a file system that takes no lock on a folder.
  if (std::getenv("MOSSGROVE_TEST_NO_FOLDER_LOCKS")) return FolderLock(UniqueFd(), State::Unsupported, "no folder locks");
#endif
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int r;
  do {
    r = ::flock(fd.get(), op);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return FolderLock(std::move(fd), State::Held, {});
  if (errno == EWOULDBLOCK) return FolderLock(UniqueFd(), State::Busy, {});
  // Network file systems may map flock onto record locks, which a folder
  // opened for reading cannot take.
  return FolderLock(UniqueFd(), State::Unsupported, last_os_error_text());
}

}  // namespace mossgrove
