#pragma once

// A real drive for tests: an ext4 image mounted through a loop device at a
// folder of the test's choosing (anywhere, not only below /media or /mnt),
// which can be unplugged (unmounted, also lazily while files are open) and
// plugged in again with its contents. Needs root, mkfs.ext4 and loop
// devices; where any is missing or refused, ready() is false and why() says
// why, so the test skips with that message. Like every test mount, it is
// unmounted when dropped if it is still mounted.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/mounts.h"

namespace mossgrove::testing {

class LoopDrive : public TestMount {
 public:
  LoopDrive(const std::filesystem::path& image, const std::filesystem::path& at, std::uintmax_t bytes = 64 << 20)
      : TestMount(at), image_(image) {
    if (::geteuid() != 0) {
      why_not_ = "mounting needs root";
      return;
    }
    std::filesystem::create_directories(at);
    std::error_code ec;
    { std::ofstream(image.c_str()); }
    std::filesystem::resize_file(image, bytes, ec);
    if (ec || !run_quietly({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()})) {
      why_not_ = "cannot make an ext4 image with mkfs.ext4";
      return;
    }
    if (!plug()) {
      why_not_ = "mounting a loop device was refused";
      return;
    }
    ready_ = true;
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  bool plug() {
    mounted_ = run_quietly({"/usr/bin/mount", "-o", "loop", image_.string(), path_.string()});
    return mounted_;
  }
  // Detaches the drive at once, as `umount -l` does: files still open on it
  // stay usable, but no path leads to it any more.
  bool unplug() {
    if (!mounted_) return false;
    mounted_ = false;
    return ::umount2(path_.c_str(), MNT_DETACH) == 0;
  }

 private:
  std::filesystem::path image_;
  bool ready_ = false;
};

}  // namespace mossgrove::testing
