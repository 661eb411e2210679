#pragma once

// One program per user session where there is no session bus to ask: the
// first start holds a lock file in the user's runtime folder and listens on a
// socket beside it; a later start finds the lock taken, passes its request
// over the socket and ends. (With a session bus the desktop's own application
// uniqueness does this.)

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mossgrove {

// What a later start asks of the running program.
inline constexpr std::string_view kInstanceShow = "show";          // show and raise the window
inline constexpr std::string_view kInstanceMinimized = "minimized";  // a start at login: nothing to show

// `$XDG_RUNTIME_DIR/mossgrove`, or below the user's cache folder when the
// session has no runtime folder.
std::optional<std::filesystem::path> instance_runtime_dir();

class InstanceLock {
 public:
  using OnRequest = std::function<void(std::string request)>;

  // Becomes the running instance, or hands `request` to the one that runs.
  // Gives the held lock, which calls `on_request` (on a thread of its own)
  // with every later start's request until it is dropped; or null when the
  // request was handed over and this start should end.
  static Result<std::unique_ptr<InstanceLock>> claim(const std::filesystem::path& dir, std::string_view request,
                                                     OnRequest on_request);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mossgrove
