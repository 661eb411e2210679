#pragma once

// A small tmpfs mounted for one test, so a full disk is a real full disk.
// Mounting needs root; where it is refused, mounted() is false and the test
// skips with a message.

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace mossgrove::testing {

class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, const std::string& size) : path_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + size + ",mode=0777";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace mossgrove::testing
