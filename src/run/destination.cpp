#include "run/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "engine/job_folders.h"
#include "engine/paths.h"
#include "run/backup.h"
#include "run/drives.h"
#include "store/config.h"

namespace mossgrove {

namespace fs = std::filesystem;

Status Destination::check_for_run(const std::string& job_id, const std::string& source,
                                  const std::string& destination_text) {
  // A job saved before these were refused, or edited by hand, must not
  // write over its source or into another job's backup.
  if (auto folders = check_job_destination(load_config(), job_id, source, destination_text); !folders) return folders;
  const fs::path destination(destination_text);
  // On removable media the drive must be mounted: an empty mount folder is
  // the system disk. A destination that held a backup must still lie on the
  // file system that held it, wherever that is mounted. Elsewhere the first
  // folder of the path must exist.
  if (auto available = check_destination_available(job_id, destination); !available) return available;
  if (auto drive = on_removable_media(destination) ? std::nullopt : paths::destination_drive_component(destination)) {
    std::error_code dc;
    (void)fs::status(*drive, dc);
    if (dc) return fail(drive_not_available_text(paths::lossy_text(*drive)));
  }
  std::error_code cc;
  fs::create_directories(destination, cc);
  if (!cc) {
    // An existing file in the folder's place must fail too.
    std::error_code sc;
    if (!fs::is_directory(destination, sc)) cc = sc ? sc : std::make_error_code(std::errc::not_a_directory);
  }
  if (auto text = backup_folder_error_message(cc, destination_text)) return fail(std::move(*text));
  return {};
}

Result<std::optional<Destination>> Destination::take_for_run(const std::string& destination,
                                                             const CancelToken& cancel,
                                                             const std::function<void()>& on_wait) {
  bool waited = false;
  auto acquired = DestinationLock::acquire(fs::path(destination), cancel, [&] {
    waited = true;
    if (on_wait) on_wait();
  });
  if (!acquired) return fail(std::move(acquired.error()));
  if (!*acquired) return std::optional<Destination>();
  return std::optional(Destination(fs::path(destination), std::move(*acquired), waited));
}

Result<Destination> Destination::open_for_reading(const BackupJob& job, const char* busy_text) {
  const std::string& text = *job.destination_path;
  if (auto checked = check_job_destination(load_config(), job.id, job.source_path, text); !checked)
    return fail(checked.error());
  // The backup is read from the file system that held it, or not at all:
  // an unplugged drive leaves an empty folder to read nothing from.
  if (auto available = check_destination_available(job.id, fs::path(text)); !available)
    return fail(available.error());
  // A backup run rewrites the folder under its lock: a reader takes the
  // shared side, and is refused while a run writes there.
  auto held = DestinationLock::try_shared(fs::path(text));
  if (!held) return fail(std::move(held.error()));
  if (!*held) return fail(fmt::format(fmt::runtime(busy_text), text));
  Destination destination(fs::path(text), std::move(*held), false);
  destination.open();
  return destination;
}

void Destination::open() {
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
    fd_ = UniqueFd();
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (auto found = file_system_of(fd_.get())) file_system_ = std::move(*found);
}

void Destination::probe() {
  if (probed_ || !fd_) return;
  probed_ = true;
  // A drive found to keep no bits is noted by the probe, so that its refusal
  // of a chmod fails no copy and no record.
  traits_ = probe_drive(fd_.get());
  file_system_name_ = drive_file_system_name(fd_.get());
  if (const long max = ::fpathconf(fd_.get(), _PC_NAME_MAX); max > 0) name_max_ = static_cast<std::size_t>(max);
}

const DriveTraits& Destination::traits() {
  probe();
  return traits_;
}

const std::string& Destination::file_system_name() {
  probe();
  return file_system_name_;
}

std::size_t Destination::name_max() {
  probe();
  return name_max_;
}

bool Destination::gone() const {
  struct stat st{};
  return !fd_ || ::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
}

bool Destination::still_there() const {
  if (gone()) return false;
  if (!file_system_) return true;
  // The drive may have gone since the folder was opened (the run may have
  // waited for the user): its mount leaves the table.
  auto now = file_system_of(fd_.get());
  return now && paths::plain(now->mount_point) == paths::plain(file_system_->mount_point);
}

bool Destination::empty() const {
  if (!fd_) return false;
  const int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return !any;
}

Status Destination::flush() const {
  if (!fd_) return fail("the backup folder is not open");
  return sync_file_system(fd_.get());
}

Status Destination::record_for(const std::string& job_id) const {
  if (!file_system_) return {};
  return record_destination(job_id, text_, *file_system_);
}

}  // namespace mossgrove
