#pragma once

// The drive-arrival monitor: a thread that watches the mount table. A new
// mount point is a drive arriving, and after a short settling wait the page is
// told which jobs back up onto it ("drive-connected") and asked to run each
// ("trigger-backup"); a vanished mount point is a drive removed
// ("drive-disconnected"). The drive's name is its mount point.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/config_records.h"
#include "support/events.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

inline constexpr const char* kDriveConnectedEvent = "drive-connected";
inline constexpr const char* kDriveDisconnectedEvent = "drive-disconnected";

struct DriveMonitorOptions {
  // Lets a freshly mounted drive settle before its backups are asked for.
  std::chrono::milliseconds arrival_delay{std::chrono::seconds(3)};
  // Empty: the platform's own mount table.
  std::filesystem::path mount_table;
};

// The ids, in configuration order, of the enabled jobs with backup on drive
// connection whose destination lies on the drive: the destination is the
// mount point or below it, on a whole-folder boundary ("/media/usb" is not on
// "/media/us"). An empty drive name matches no job.
std::vector<std::string> jobs_for_drive(const std::vector<BackupJob>& jobs, std::string_view drive);

// Waits `delay`, then emits "drive-connected" and one "trigger-backup" per id.
void handle_drive_arrival(EventSink& events, const std::string& drive, const std::vector<std::string>& job_ids,
                          std::chrono::milliseconds delay);

// Reads the mount table and starts the monitor thread; a drive mounted once
// this returns is seen arriving. The configuration is read through
// `load_config` afresh at every arrival. The program lets the monitor run for
// its whole life; firing the handed-back handle ends it. The monitor's later
// failures are only logged; an error here means the mount table could not be
// read or the thread could not be created.
Result<CancelHandle> start_drive_monitor(std::shared_ptr<EventSink> events, std::function<AppConfig()> load_config,
                                         DriveMonitorOptions options = {});

}  // namespace mossgrove
