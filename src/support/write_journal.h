#pragma once

// The record a writer keeps of the temporary files it has open, so that what
// a killed writer left behind is removed exactly, and nothing else.
//
// A journal is a file in a folder of journals, held under an exclusive flock
// by its writer for as long as the writer lives. Each temporary file the
// writer creates is recorded in it twice: by its full path before it is
// created (it is created empty and with no permission bits at all, under a
// random name that must not exist yet), and by device, inode and path once it
// is, before the first byte goes into it. Once the file is renamed into place
// or removed, it is forgotten. A journal whose lock can be taken belongs to a writer that is
// gone: the files it names are removed (only where the path still names the
// very file recorded), then the journal itself. Nothing is ever searched for
// by name, and no folder is walked.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/file_io.h"
#include "support/result.h"

namespace mossgrove {

class WriteJournal {
 public:
  // The journal of this process in `folder` (made, private, when missing):
  // every writer of the process that asks for one there while it is open
  // shares it. The journal is removed once the last of them lets go.
  static Result<std::shared_ptr<WriteJournal>> open(const std::filesystem::path& folder);

  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;
  ~WriteJournal();

  // Records the temporary file about to be created at `path` (absolute).
  Status record_intent(const std::filesystem::path& path);
  // Records the temporary file (`meta` its fstat) created at `path`.
  Status record(const std::filesystem::path& path, const struct stat& meta);
  // The file was renamed into place or removed, or never made: it is no
  // longer the writer's.
  void forget(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

 private:
  WriteJournal(std::filesystem::path folder, std::filesystem::path path, UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}
  Status rotate();
  Status append(const std::filesystem::path& path, std::string text);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  UniqueFd fd_;
  std::mutex mutex_;
  std::uint64_t size_ = 0;
  std::map<std::string, std::string> live_;  // path -> its latest record
};

// Removes what the journals of writers that are gone name, and those journals,
// in `folder`. Journals of live writers (this process's among them) are left
// alone. Gives the count of temporary files removed.
std::uint64_t clean_dead_journals(const std::filesystem::path& folder);

}  // namespace mossgrove
