#pragma once

// Runs code as an ordinary user although the tests run as root: root reads
// every folder whatever its mode, so "unreadable" would mean nothing.
//
// The raw system call changes the credentials of the calling thread only
// (the C library's wrapper would change every thread of the process), so the
// work runs on a thread of its own, which drops to uid and gid 65534 and back.

#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

namespace mossgrove::testing {

// The user and group the code runs as ("nobody").
inline constexpr int kUnprivilegedId = 65534;

template <class F>
auto run_unprivileged(F&& f) {
  using R = decltype(f());
  R result{};
  std::exception_ptr error;
  std::thread t([&] {
    // The group first, while still allowed to change it: with group 0 kept,
    // the group bits of root's folders would decide instead of the others bits.
    if (syscall(SYS_setresgid, -1, kUnprivilegedId, -1) != 0 || syscall(SYS_setresuid, -1, kUnprivilegedId, -1) != 0) {
      error = std::make_exception_ptr(std::runtime_error("setresuid failed"));
      return;
    }
    try {
      result = f();
    } catch (...) {
      error = std::current_exception();
    }
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
  });
  t.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace mossgrove::testing
