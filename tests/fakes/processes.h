#pragma once

// Work in real separate processes: the same work in several at once, and an
// operation held by another process of the data folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "run/operations.h"

namespace mossgrove::testing {

// Each child is forked, waits until all are forked, runs `body(i)` and exits 0
// when it answered true. Gives how many children succeeded.
inline int run_in_processes(int count, const std::function<bool(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return 0;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns at end of file: all are forked
      ::_exit(body(i) ? 0 : 1);
    }
    if (child > 0) children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int succeeded = 0;
  for (pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
  }
  return succeeded;
}

// A child process that registers `key` in a registry of the data folder,
// reports through a pipe and then waits to be killed; -1 when it could not
// register the key.
inline pid_t hold_in_child(const std::string& key) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    RunningOperations ops(RunningOperations::Scope::DataFolder);
    auto r = ops.try_register(key, CancelHandle());
    const char answer = (r && *r) ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  (void)!::read(ready[0], &answer, 1);
  ::close(ready[0]);
  if (child > 0 && answer != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

inline void kill_child(pid_t child) {
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace mossgrove::testing
