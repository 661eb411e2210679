#pragma once

// A real exFAT, NTFS or FAT32 drive for tests, as people plug them in: an
// image made with mkfs.exfat, mkntfs or mkfs.vfat, mounted through its FUSE
// driver (exfat-fuse on a loop device, which it needs; ntfs-3g and fusefat on
// the image itself) at a folder of
// the test's own, so tests running side by side never share one.
//
// Whatever way the test ends, nothing stays behind: the driver runs in the
// foreground as this process's child, and dropping the object unmounts the
// drive and waits for the driver to end. Should the test process die, the
// driver is told (PR_SET_PDEATHSIG) and unmounts on its own. The loop device
// is attached with autoclear, so it is detached once the driver closes it.
//
// Needs root, /dev/fuse and the tools (scripts/install-deps.sh --test); where
// any is missing, ready() is false and why_not() says why, for a skip.

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/mounts.h"

namespace mossgrove::testing {

class FuseDrive : public TestMount {
 public:
  enum class Kind { Exfat, Ntfs, Fat };

  // `options` go to the driver's -o (for NTFS "windows_names" refuses the
  // names Windows refuses, as a drive formatted there is used).
  FuseDrive(Kind kind, const std::filesystem::path& image, const std::filesystem::path& at,
            std::string options = {}, std::uintmax_t bytes = 64 << 20)
      : TestMount(at), kind_(kind) {
    const Tools& tools = tools_for(kind);
    if (::geteuid() != 0) {
      why_not_ = "mounting a FUSE drive image needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "this machine has no /dev/fuse";
      return;
    }
    if (::access(tools.mkfs, X_OK) != 0 || ::access(tools.driver, X_OK) != 0) {
      why_not_ = std::string("no ") + tools.packages + " on this machine (scripts/install-deps.sh --test installs it)";
      return;
    }
    std::filesystem::create_directories(at);
    { std::ofstream(image.c_str()); }
    std::error_code ec;
    std::filesystem::resize_file(image, bytes, ec);
    std::vector<std::string> mkfs{tools.mkfs};
    mkfs.insert(mkfs.end(), tools.mkfs_flags.begin(), tools.mkfs_flags.end());
    mkfs.push_back(image.string());
    if (ec || !run_quietly(mkfs)) {
      why_not_ = std::string("cannot make the drive image with ") + tools.mkfs;
      return;
    }
    std::string device = image.string();
    int loop_fd = -1;
    if (tools.needs_block_device) {
      loop_fd = attach_loop(image, device);
      if (loop_fd < 0) {
        why_not_ = "no loop device could be attached: " + why_loop_;
        return;
      }
    }
    std::vector<std::string> args{tools.driver};
    args.insert(args.end(), tools.driver_flags.begin(), tools.driver_flags.end());
    std::string all = tools.driver_options;
    if (!options.empty()) all += (all.empty() ? "" : ",") + options;
    if (!all.empty()) {
      args.push_back("-o");
      args.push_back(all);
    }
    args.push_back(device);
    args.push_back(at.string());
    driver_ = start_driver(args);
    if (driver_ > 0) mounted_ = wait_for_mount();
    // The driver holds the device now; ours goes, and autoclear detaches the
    // device once the driver's goes too.
    if (loop_fd >= 0) ::close(loop_fd);
    if (!mounted_) {
      why_not_ = "the FUSE driver did not mount the image";
      stop_driver();
    }
  }

  ~FuseDrive() {
    if (mounted_) {
      // Not lazily: the driver ends once its file system is unmounted.
      if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    stop_driver();
  }

  bool ready() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  // What differs between the two kinds: the tools, and how the driver is
  // started so that it stays in the foreground.
  struct Tools {
    const char* mkfs;
    std::vector<std::string> mkfs_flags;
    const char* driver;
    std::vector<std::string> driver_flags;
    std::string driver_options;  // always given to -o
    bool needs_block_device;     // exfat-fuse opens only those ("Block device required")
    const char* packages;
  };
  static const Tools& tools_for(Kind kind) {
    static const Tools exfat{"/usr/sbin/mkfs.exfat", {}, "/usr/sbin/mount.exfat-fuse", {"-d"}, "", true,
                             "exfat-fuse/exfatprogs"};
    static const Tools ntfs{"/usr/sbin/mkntfs", {"-F", "-Q"}, "/usr/bin/ntfs-3g", {}, "no_detach", false, "ntfs-3g"};
    // FAT32 through fusefat: no bits kept (its chmod answers ENOSYS), ':'
    // refused with EPERM.
    static const Tools fat{"/usr/sbin/mkfs.vfat", {"-F", "32"}, "/usr/bin/fusefat", {"-f"}, "rw+", false, "fusefat"};
    return kind == Kind::Exfat ? exfat : kind == Kind::Ntfs ? ntfs : fat;
  }

  int attach_loop(const std::filesystem::path& image, std::string& device) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    int fd = -1;
    // Another test may take the free device first: then the next one.
    for (int attempt = 0; control >= 0 && backing >= 0 && fd < 0 && attempt < 64; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      device = "/dev/loop" + std::to_string(n);
      const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      struct loop_config config{};
      config.fd = static_cast<std::uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        fd = loop;
      } else {
        why_loop_ = std::strerror(errno);
        ::close(loop);
      }
    }
    if (control < 0) why_loop_ = "no /dev/loop-control";
    if (control >= 0) ::close(control);
    if (backing >= 0) ::close(backing);
    return fd;
  }

  pid_t start_driver(const std::vector<std::string>& args) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  bool listed() const {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = " " + path_.string() + " ";
    for (std::string line; std::getline(in, line);)
      if (line.find(want) != std::string::npos && (line.find(" - fuseblk ") != std::string::npos || line.find(" - fuse ") != std::string::npos ||
                                                     line.find(" - fuse.") != std::string::npos)) return true;
    return false;
  }

  // Waits on the mount table (which wakes a poll at every change) until the
  // drive shows there, or the driver ends.
  bool wait_for_mount() {
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < give_up) {
      if (listed()) {
        up = true;
        break;
      }
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        break;
      }
      struct pollfd p{table, POLLPRI, 0};
      (void)::poll(&p, 1, 200);
    }
    if (table >= 0) ::close(table);
    return up;
  }

  void stop_driver() {
    if (driver_ <= 0) return;
    int status = 0;
    // The driver ends by itself after the unmount; a driver that did not
    // mount is asked to.
    if (!mounted_ && ::waitpid(driver_, &status, WNOHANG) == 0) ::kill(driver_, SIGTERM);
    ::waitpid(driver_, &status, 0);
    driver_ = -1;
  }

  Kind kind_;
  pid_t driver_ = -1;
  std::string why_loop_;
};

}  // namespace mossgrove::testing
