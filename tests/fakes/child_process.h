#pragma once

// Helper programs a test starts and ends with itself: a private message bus,
// a virtual display, a notification daemon, a bus monitor.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/eventually.h"

extern char** environ;

namespace mossgrove::testing {

class ChildProcess {
 public:
  // stdout goes to `out_fd` when given (>= 0), stderr to `err_fd` when given
  // and otherwise to /dev/null; `extra_env` entries are "NAME=value" and win
  // over the test's own.
  explicit ChildProcess(std::vector<std::string> argv, int out_fd = -1, std::vector<std::string> extra_env = {},
                        int err_fd = -1) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : extra_env) env.push_back(e.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() { (void)stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether it has ended, without waiting; wait() then gives its status.
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  // Waits for it to end by itself: its exit status, or 128 + the signal
  // that ended it; -1 when it was never started or already waited for.
  int wait() {
    if (pid_ <= 0) return std::exchange(status_, -1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Asks it to end (SIGTERM) and waits, as above.
  int stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait();
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A daemon that prints where to reach it (an address, a display number) as
// its first line on stdout once it is ready: started, and that line read.
// `line` is empty when it did not start or said nothing in time.
class AnnouncingChild {
 public:
  explicit AnnouncingChild(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    child_.emplace(std::move(argv), fds[1]);
    close(fds[1]);
    if (child_->started()) line_ = read_line(fds[0]);
    close(fds[0]);
  }

  const std::string& line() const { return line_; }

 private:
  static std::string read_line(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }

  std::optional<ChildProcess> child_;  // ended after the line is no longer needed
  std::string line_;
};

}  // namespace mossgrove::testing
