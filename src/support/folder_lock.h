#pragma once

// An advisory lock (flock) taken on a folder's own descriptor. It adds
// nothing to the folder, and every spelling of the folder (a link, a bind
// mount, another user's data folder naming it) reaches the same lock: it is
// held by the folder itself.

#include <filesystem>
#include <string>

#include "support/file_io.h"

namespace mossgrove {

class FolderLock {
 public:
  enum class Mode { Shared, Exclusive };
  enum class State {
    Held,         // taken
    Busy,         // another holder has it in a mode that excludes this one
    Unsupported,  // the folder's file system takes no lock on a folder
    Failed        // the folder cannot be opened; `error()` says why
  };

  // Tries once, without waiting.
  static FolderLock try_take(const std::filesystem::path& folder, Mode mode);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  const std::string& error() const { return error_; }

 private:
  FolderLock(UniqueFd fd, State state, std::string error)
      : fd_(std::move(fd)), state_(state), error_(std::move(error)) {}
  UniqueFd fd_;
  State state_;
  std::string error_;
};

}  // namespace mossgrove
