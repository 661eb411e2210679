// Destinations and restore targets on removable media: decided by the mount
// table, on a given table and on real tmpfs mounts.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "platform/linux/mountinfo.h"
#include "run/backup.h"
#include "run/drives.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

TEST(Drives, DecidedByWhatIsMountedBelowTheMediaFolders) {
  // A mount on /mnt itself is no drive below it.
  const auto mounts = parse_mountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:40 / /mnt rw - tmpfs tmpfs rw\n"
      "30 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "31 22 8:33 / /run/media/ann/DISK rw - ext4 /dev/sdc1 rw\n"
      "32 22 8:49 / /mnt/back\\040up rw - ext4 /dev/sdd1 rw\n");
  struct Case {
    const char* folder;
    std::optional<fs::path> missing;
  } cases[] = {
      // Mounted directly at /media/<label>: its backup folder need not exist yet.
      {"/media/usb/Backups/new", std::nullopt},
      {"/media/usb", std::nullopt},
      {"/media/usb/", std::nullopt},
      {"/run/media/ann/DISK/b", std::nullopt},
      {"/mnt/back up/x", std::nullopt},
      {"/mnt/usb/../back up/x", std::nullopt},
      // An empty mount folder (an fstab entry with nothing plugged in).
      {"/mnt/usbdrive/backups", fs::path("/mnt/usbdrive")},
      {"/run/media/ann/OTHER/b", fs::path("/run/media/ann/OTHER")},
      {"/media/ann/stick/b", fs::path("/media/ann/stick")},
      // Whole names are compared: "/media/usbx" is not on "/media/usb".
      {"/media/usbx/y/z", fs::path("/media/usbx/y")},
      // Not on removable media.
      {"/mnt", std::nullopt},
      {"/mediafoo/x", std::nullopt},
      {"/home/ann/b", std::nullopt},
      {"media/usb2/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unmounted_drive(c.folder, mounts), c.missing) << c.folder;
}

// Real tmpfs mounts below /mnt and /media; needs root and the right to mount.
class DrivesMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string tag = "mossgrove-test-" + std::to_string(::getpid());
    for (const fs::path& p : {mnt = fs::path("/mnt") / tag, media = fs::path("/media") / tag}) {
      std::error_code ec;
      fs::create_directories(p, ec);
      if (ec) GTEST_SKIP() << "cannot make " << p << ": " << ec.message();
      made.push_back(p);
    }
    if (::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "mounting was refused: " << std::strerror(errno);
    mounted.push_back(media);
    testing::write_file(dir / "src/a.txt", "a");
  }
  void TearDown() override {
    for (const auto& p : mounted) ::umount2(p.c_str(), MNT_DETACH);
    for (const auto& p : made) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }

  BackupRunOptions options(const fs::path& destination) {
    BackupRunOptions o;
    o.job_id = "j";
    o.source_path = (dir / "src").string();
    o.destination_path = destination.string();
    return o;
  }

  static dev_t device(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
  }

  testing::TempDir dir;
  fs::path mnt, media;
  std::vector<fs::path> made, mounted;
};

TEST_F(DrivesMounted, BackupGoesOnlyToAMountedDrive) {
  // Nothing mounted on the /mnt folder: refused, nothing made on the system disk.
  auto r = check_backup_targets(options(mnt / "backups"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Destination drive " + mnt.string() +
                          " is not available.\n\nPlease connect the backup drive and try again.");
  EXPECT_FALSE(fs::exists(mnt / "backups"));

  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  mounted.push_back(mnt);
  ASSERT_TRUE(check_backup_targets(options(mnt / "backups")));
  EXPECT_NE(device(mnt / "backups"), device("/"));

  // Mounted directly at /media/<label>, the backup folder made on the drive.
  auto direct = check_backup_targets(options(media / "Backups/new"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(device(media / "Backups/new"), device(media));
}

TEST_F(DrivesMounted, RestoreToAnUnmountedDriveIsRefused) {
  testing::DataHome home;
  testing::RecordingSink sink;
  AppState app(sink);
  Dispatcher dispatcher(app);
  auto created = dispatcher.invoke("create_job", {{"name", "Docs"},
                                                  {"sourcePath", (dir / "src").string()},
                                                  {"destinationPath", (media / "b").string()}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", id}}));

  const fs::path target = mnt / "restored";
  auto r = dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", target.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Restore destination not available:\n" + target.string() + "\n\nPlease check the drive is connected.");
  EXPECT_FALSE(fs::exists(target));

  // On the mounted drive the same restore goes ahead.
  const fs::path on_drive = media / "restored";
  auto ok = dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", on_drive.string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(testing::read_file(on_drive / "a.txt"), "a");
}

}  // namespace
}  // namespace mossgrove
