#pragma once
// A job's backup folder as one backup, verification or restore holds it:
// checked once, locked once, opened once. Everything the operation does in
// the folder goes through the descriptor opened here and the file system
// found here; the folder's path is only named in texts, and looked up again
// only to tell whether it still leads to the folder held (a drive unplugged
// leaves the path leading elsewhere).
//
// A run holds the exclusive side of the folder's lock (DestinationLock), a
// verification or a restore the shared side.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/backup_drive.h"
#include "engine/backup_folder.h"
#include "platform/mount_table.h"
#include "run/destination_lock.h"
#include "store/config_records.h"
#include "support/file_io.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

class Destination {
 public:
  // The checks a run makes of its destination folder, in this order: the
  // job's folders, another job in the folder and another job's backup in it;
  // the drive on removable media mounted, a folder that held a backup still
  // on its file system; the first folder of the path there; then the folder
  // is made (an existing file in its place fails). Nothing is locked.
  static Status check_for_run(const std::string& job_id, const std::string& source, const std::string& destination);

  // Takes the folder for a run: the exclusive side of its lock, waiting
  // while another run, a restore or a verification holds it (`on_wait` is
  // called once when the wait begins). None when `cancel` fires during the
  // wait. The folder is opened by open() once the caller has checked it
  // again after a wait.
  static Result<std::optional<Destination>> take_for_run(const std::string& destination, const CancelToken& cancel,
                                                         const std::function<void()>& on_wait = {});

  // Checks and takes the job's backup folder for reading (a verification or
  // a restore): the checks a backup makes (the folders, another job in the
  // folder, another job's backup in it), the drive there, then the shared
  // side of the lock without waiting. While a run holds the folder, fails
  // with `busy_text` ({} is the folder). A folder that is not there is not
  // opened: the reader says it is missing.
  static Result<Destination> open_for_reading(const BackupJob& job, const char* busy_text);

  // Opens the folder held, and finds the file system it lies on: from here
  // on that is the file system the operation writes to.
  void open();

  Destination(Destination&&) noexcept = default;
  Destination& operator=(Destination&&) noexcept = default;

  // Whether the run waited for the lock: its checks are made again then.
  bool waited() const { return waited_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }
  // The folder, open (-1 when it could not be opened).
  int fd() const { return fd_.get(); }
  bool is_open() const { return static_cast<bool>(fd_); }
  // The folder's device and inode, as opened.
  dev_t device() const { return device_; }
  // The file system the folder lay on when it was opened, where the mount
  // table names it.
  const std::optional<FileSystemIdentity>& file_system() const { return file_system_; }
  // What the engine needs of the folder: its path for texts and its
  // descriptor.
  OpenBackupFolder folder() const { return {path_, fd_.get()}; }

  // What the drive keeps of a file, asked of the folder once (see
  // probe_drive), with its file system's name for texts and the longest
  // name it holds.
  const DriveTraits& traits();
  const std::string& file_system_name();
  std::size_t name_max();

  // Whether the folder's path no longer leads to the folder held: it was
  // removed, or its drive unplugged.
  bool gone() const;
  // Whether the folder held is still where it was found: its path leads to
  // it and its file system is still mounted where it was.
  bool still_there() const;
  // Whether the folder holds nothing at all.
  bool empty() const;

  // Writes out everything written to the folder's file system (one syncfs):
  // the one flush before a manifest names what a run wrote.
  Status flush() const;

  // The run wrote there: the job's destination is on this file system from
  // now on, wherever it is mounted.
  Status record_for(const std::string& job_id) const;

  // Lets others at the folder: the operation writes nothing more there.
  void release_lock() { lock_.reset(); }

 private:
  Destination(std::filesystem::path path, std::optional<DestinationLock> lock, bool waited)
      : path_(std::move(path)), text_(path_.string()), lock_(std::move(lock)), waited_(waited) {}
  void probe();

  std::filesystem::path path_;
  std::string text_;
  std::optional<DestinationLock> lock_;
  bool waited_ = false;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::optional<FileSystemIdentity> file_system_;
  bool probed_ = false;
  DriveTraits traits_;
  std::string file_system_name_;
  std::size_t name_max_ = 255;
};

}  // namespace mossgrove
