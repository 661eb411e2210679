/*
 * Turns system error numbers and std::error_code values into an Error. System numbers go through
 * os_error_text(), so one number gives the same text and kind by either route.
 */
#include "support/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mossgrove {

ErrorKind error_kind_of(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::NotFound;
    case ENOTDIR:
      return ErrorKind::NotAFolder;
    case EISDIR:
      return ErrorKind::IsAFolder;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::NoSpace;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case EFBIG:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Other;
  }
}

Error os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum), error_kind_of(errnum));
}

// Call this before anything else that may overwrite errno.
Error last_os_error_text() { return os_error_text(errno); }

Error error_code_text(const std::error_code& ec) {
  // Both categories carry errno values on Linux; another category's numbers mean something else,
  // so only its message is kept, with kind Other.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return Error(ec.message());
}

}  // namespace mossgrove
