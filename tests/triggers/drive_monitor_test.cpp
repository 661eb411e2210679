/*
 * Checks how a newly mounted drive starts backups: the mount table is parsed, the jobs whose
 * destination lies on the mount are picked, and a connected event followed by one trigger per job
 * goes to the sink. The first three tests feed these steps fixed data. The next runs the whole
 * monitor against a real tmpfs, and skips itself where mounting is refused. The monitor's thread
 * shares the RecordingSink, which the test polls.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "triggers/drive_monitor.h"
#include "fakes/eventually.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "platform/linux/mountinfo.h"
#include "triggers/watcher.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

BackupJob drive_job(std::string id, std::optional<std::string> dest, bool enabled = true, bool on_connect = true) {
  BackupJob j;
  j.id = std::move(id);
  j.destination_path = std::move(dest);
  j.enabled = enabled;
  j.auto_backup_on_connect = on_connect;
  return j;
}

}  // namespace

// Paths are compared folder by folder once dots and a trailing slash are resolved:
// /media/usb/./x/../y counts as /media/usb/y, while /media/usb2 only shares letters with
// /media/usb. Disabled jobs, jobs not run on connect and relative or absent destinations drop out;
// the rest keep their order.
TEST(JobsForDrive, MatchesDestinationsOnTheMountOnFolderBoundaries) {
  const std::vector<BackupJob> jobs = {
      drive_job("below", "/media/usb/backups/photos"),
      drive_job("at", "/media/usb"),
      drive_job("trailing", "/media/usb/"),
      drive_job("dotted", "/media/usb/./x/../y"),
      drive_job("sibling", "/media/usb2/backups"),
      drive_job("shorter", "/media/us"),
      drive_job("disabled", "/media/usb/a", false, true),
      drive_job("not-on-connect", "/media/usb/a", true, false),
      drive_job("no-destination", std::nullopt),
      drive_job("relative", "media/usb/a"),
      drive_job("later", "/media/usb/zzz"),
  };
  EXPECT_EQ(jobs_for_drive(jobs, "/media/usb"),
            (std::vector<std::string>{"below", "at", "trailing", "dotted", "later"}));
  EXPECT_EQ(jobs_for_drive(jobs, "/media/usb/"),
            (std::vector<std::string>{"below", "at", "trailing", "dotted", "later"}));
  EXPECT_EQ(jobs_for_drive(jobs, "/media/usb2"), std::vector<std::string>{"sibling"});
  // Seven of the eleven jobs remain: the five above, sibling and shorter.
  EXPECT_TRUE(jobs_for_drive(jobs, "/media").size() == 7u);
  // An event without a drive name matches nothing (not every job).
  EXPECT_TRUE(jobs_for_drive(jobs, "").empty());
  EXPECT_TRUE(jobs_for_drive(jobs, "/mnt/other").empty());
}

TEST(MountInfo, ReadsIdsAndUnescapedMountPoints) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "98 22 0:50 / /media/my\\040disk rw,nosuid - tmpfs tmpfs rw,size=1024k\n"
      "99 22 0:51 / /mnt/back\\134slash rw - tmpfs tmpfs rw\n"
      "garbage line\n"
      "x 22 0:52 / /mnt/bad-id rw - tmpfs tmpfs rw\n";
  auto entries = parse_mountinfo(text);
  // The first field is the id and the fifth the mount point, in which \040 is octal for a space
  // and \134 for a backslash. A line that is too short, or whose id is no number, is skipped
  // without giving up the others.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (MountEntry{22, "/"}));
  EXPECT_EQ(entries[1], (MountEntry{98, "/media/my disk"}));
  EXPECT_EQ(entries[2], (MountEntry{99, "/mnt/back\\slash"}));
}

TEST(DriveArrival, EmitsConnectedThenOneTriggerPerJobInOrder) {
  RecordingSink sink;
  handle_drive_arrival(sink, "/media/usb", {"j1", "j2"}, 0ms);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, kDriveConnectedEvent);
  EXPECT_EQ(events[0].payload, (nlohmann::ordered_json{{"driveLetter", "/media/usb"}, {"matchingJobs", {"j1", "j2"}}}));
  EXPECT_EQ(events[1].name, kTriggerBackupEvent);
  EXPECT_EQ(events[1].payload, "j1");
  EXPECT_EQ(events[2].payload, "j2");

  sink.clear();
  handle_drive_arrival(sink, "/media/usb", {}, 0ms);
  // A drive without jobs is still announced, and its list is an empty array rather than null.
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].payload["matchingJobs"], nlohmann::ordered_json::array());
}

TEST(DriveMonitor, MountAndUnmountOfATmpfs) {
  TempDir dir;
  const fs::path mount_point = dir / "stick";
  fs::create_directories(mount_point);
  const std::string mp = mount_point.string();

  AppConfig config;
  config.jobs = {drive_job("first", mp + "/backups"), drive_job("elsewhere", (dir / "stick2" / "b").string()),
                 drive_job("second", mp), drive_job("off", mp + "/x", true, false)};
  auto sink = std::make_shared<RecordingSink>();
  // The monitor's thread outlives this test by up to one look at its stop
  // flag, and any other mount on the machine meanwhile makes it read the
  // jobs: it keeps its own copy of them, never a reference into this frame.
  auto monitor = start_drive_monitor(sink, [config] { return config; }, DriveMonitorOptions{50ms, {}});
  // The monitor has read the table once it started, so the mount below is new to it.
  ASSERT_TRUE(monitor) << monitor.error();

  if (::mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=1m") != 0) {
    // Kept first, since the stop request may change errno before the message is built.
    const int e = errno;
    monitor->request_stop();
    GTEST_SKIP() << "mounting a tmpfs was refused here (" << std::strerror(e) << "); the matching is tested above";
  }

  // Other mounts may come and go on the machine, so only an event for this mount point counts. An
  // Event with an empty name means that none has come yet.
  auto connected_here = [&] {
    for (auto& ev : sink->named(kDriveConnectedEvent))
      if (ev.payload["driveLetter"] == mp) return ev;
    return RecordingSink::Event{};
  };
  // The triggers follow the connected event, so seeing that event alone would be too early to read
  // them.
  const bool seen =
      eventually([&] { return !connected_here().name.empty() && sink->named(kTriggerBackupEvent).size() >= 2; });
  // Unmounted before an assertion can leave the test, or the tmpfs would stay mounted inside the
  // temporary folder.
  const int unmounted = ::umount(mp.c_str());
  ASSERT_TRUE(seen) << "no drive-connected for " << mp;
  ASSERT_EQ(unmounted, 0) << std::strerror(errno);

  EXPECT_EQ(connected_here().payload["matchingJobs"], (nlohmann::ordered_json{"first", "second"}));
  std::vector<std::string> triggered;
  for (auto& ev : sink->named(kTriggerBackupEvent)) triggered.push_back(ev.payload.get<std::string>());
  EXPECT_EQ(triggered, (std::vector<std::string>{"first", "second"}));

  EXPECT_TRUE(eventually([&] {
    for (auto& ev : sink->named(kDriveDisconnectedEvent))
      if (ev.payload == nlohmann::ordered_json{{"driveLetter", mp}}) return true;
    return false;
  }));
  monitor->request_stop();
}

// A missing table is reported by the start call itself, not later from the thread.
TEST(DriveMonitor, AMountTableThatCannotBeOpenedFailsTheStart) {
  TempDir dir;
  auto monitor = start_drive_monitor(std::make_shared<RecordingSink>(), [] { return AppConfig{}; },
                                     DriveMonitorOptions{50ms, dir / "absent"});
  ASSERT_FALSE(monitor);
  EXPECT_TRUE(monitor.error().starts_with("Failed to open the mount table: ")) << monitor.error();
}
