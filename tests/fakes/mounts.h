#pragma once

// Mounts for tests that need a folder of another file system inside another
// (root only): a bind mount of one folder onto another, and a vfat file
// system in an image file, which has no O_TMPFILE. Each is undone when
// dropped; `mounted()` is false, with the reason in `why_not()`, where this
// machine cannot make it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace mossgrove::testing {

// Runs a tool (`args[0]` a full path) with its output thrown away: whether it
// ended with status 0.
inline bool run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What both kinds share: the mount point, taken away when the object goes.
class TestMount {
 public:
  ~TestMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 protected:
  explicit TestMount(const std::filesystem::path& at) : path_(at) {}
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

class BindMount : public TestMount {
 public:
  // With `read_only`, nothing can be written below `at`, not even by root.
  BindMount(const std::filesystem::path& from, const std::filesystem::path& at, bool read_only = false) : TestMount(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) why_not_ = std::string("bind mount refused: ") + std::strerror(errno);
    if (mounted_ && read_only &&
        ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_not_ = std::string("read-only remount refused: ") + std::strerror(errno);
      ::umount2(at.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }
};

class VfatImage : public TestMount {
 public:
  VfatImage(const std::filesystem::path& image, const std::filesystem::path& at) : TestMount(at) {
    std::filesystem::create_directories(at);
    bool known = false;
    std::ifstream systems("/proc/filesystems");
    for (std::string line; std::getline(systems, line);) known = known || line.find("vfat") != std::string::npos;
    const char* mkfs = nullptr;
    for (const char* p : {"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat", "/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"})
      if (!mkfs && std::filesystem::exists(p)) mkfs = p;
    if (!mkfs) {
      why_not_ = "no mkfs.vfat on this machine (dosfstools is not installed)";
      return;
    }
    const std::string make = "truncate -s 64M '" + image.string() + "' && " + mkfs + " '" + image.string() + "' >/dev/null";
    const std::string mount = "mount -o loop,umask=000 '" + image.string() + "' '" + at.string() + "'";
    if (std::system(make.c_str()) != 0) {
      why_not_ = "the vfat image could not be made";
      return;
    }
    mounted_ = std::system((mount + " 2>/dev/null").c_str()) == 0;
    if (!mounted_)
      why_not_ = known ? "the loop mount of a vfat image is refused here" : "this kernel has no vfat file system";
  }
};

}  // namespace mossgrove::testing
