#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace mossgrove {

// Reads until the buffer is full or the file ends; -1 with errno on failure.
inline ssize_t read_full(int fd, unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace mossgrove
