#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/url_launcher.h"
#include "support/os_error.h"

extern char** environ;

namespace mossgrove {

namespace {

class XdgOpenLauncher : public UrlLauncher {
 public:
  Status open_url(const std::string& url) override {
    // The address is one argument of its own: no shell ever reads it.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail("xdg-open: " + os_error_text(rc));
    // xdg-open may stay until the browser it started exits; reap it in the
    // background so the sign-in does not wait on it and no zombie stays.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

UrlLauncher& system_url_launcher() {
  static XdgOpenLauncher launcher;
  return launcher;
}

}  // namespace mossgrove
