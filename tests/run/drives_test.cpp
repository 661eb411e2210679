// Destinations and restore targets on removable media: decided by the mount
// table, on a given table and on real tmpfs mounts.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "fakes/data_home.h"
#include "fakes/file_helpers.h"
#include "fakes/loop_drive.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "platform/linux/mountinfo.h"
#include "run/backup.h"
#include "run/drives.h"
#include "store/destination_records.h"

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

TEST(Drives, TheSameFileSystemIsTheSameMountPointAndUuidWhereBothAreKnown) {
  struct Case {
    FileSystemIdentity recorded, now;
    bool same;
  } cases[] = {
      {{"/srv/usb", "1234-ABCD"}, {"/srv/usb", "1234-ABCD"}, true},
      {{"/srv/usb", std::nullopt}, {"/srv/usb", "1234-ABCD"}, true},
      {{"/srv/usb", "1234-ABCD"}, {"/srv/usb", std::nullopt}, true},
      {{"/srv/usb/", std::nullopt}, {"/srv/usb", std::nullopt}, true},
      // Unplugged: the folder now lies on the file system above.
      {{"/srv/usb", "1234-ABCD"}, {"/", "9999-0000"}, false},
      {{"/srv/usb", std::nullopt}, {"/srv", std::nullopt}, false},
      // Another drive mounted in its place.
      {{"/srv/usb", "1234-ABCD"}, {"/srv/usb", "5678-EF01"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_file_system(c.recorded, c.now), c.same) << c.recorded.mount_point << " " << c.now.mount_point;
}

TEST(Drives, MountsAreFoundByIdWithTheirSource) {
  const std::string_view table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "98 22 8:17 / /srv/my\\040usb rw,nosuid master:3 - ext4 /dev/sdb1 rw\n"
      "99 22 0:44 / /run/user/0 rw - tmpfs tmpfs rw\n";
  auto usb = find_mount(table, 98);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->mount_point, "/srv/my usb");
  EXPECT_EQ(usb->source, "/dev/sdb1");
  EXPECT_EQ(find_mount(table, 99)->source, "tmpfs");
  EXPECT_FALSE(find_mount(table, 7));
}

// The three readers of the mount table take a line alike: one without the
// five leading fields or a whole mount id is no mount; an empty mount point
// or root leaves a mount out of the lists that need it; the type and the
// source are the two fields after the lone "-" (never a mount option of that
// spelling), and none where the line does not hold both.
TEST(Drives, TheMountTableReadersTakeEachLineAlike) {
  const std::string_view table =
      "10 1 8:1 / /a rw - ext4 /dev/sda1 rw\n"
      "11 1 8:2 / /b rw shared:1 master:2 - fuseblk /dev/sdb1 rw\n"
      "12 1 8:3 / /c - - xfs /dev/sdc1 rw\n"
      "13 1 8:4 / /d rw - ext4\n"
      "14 1 8:5 / /e rw\n"
      "15 1 8:6 /  rw - ext4 /dev/sdf rw\n"
      "16 1 8:7  /g rw - tmpfs tmpfs rw\n"
      "17 1 8:8 /\n"
      "19a 1 8:9 / /z rw - ext4 /dev/sdz rw\n"
      "\n"
      "18 1 8:10 /r\\040s /h\\011t rw - fuse.sshfs u@h:/x\\040y rw";
  std::vector<std::string> entries;
  for (const auto& m : parse_mountinfo(table)) entries.push_back(std::to_string(m.id) + " " + m.mount_point);
  EXPECT_EQ(entries, (std::vector<std::string>{"10 /a", "11 /b", "12 /c", "13 /d", "14 /e", "16 /g", "18 /h\tt"}));
  std::vector<std::string> roots;
  for (const auto& m : parse_mount_roots(table))
    roots.push_back(std::to_string(m.id) + " " + m.device + " " + m.root + " " + m.mount_point);
  EXPECT_EQ(roots, (std::vector<std::string>{"10 8:1 / /a", "11 8:2 / /b", "12 8:3 / /c", "13 8:4 / /d", "14 8:5 / /e",
                                             "18 8:10 /r s /h\tt"}));
  struct Case {
    std::uint64_t id;
    std::optional<std::array<std::string, 3>> found;  // mount point, type, source
  } cases[] = {
      {10, {{"/a", "ext4", "/dev/sda1"}}},
      {11, {{"/b", "fuseblk", "/dev/sdb1"}}},
      {12, {{"/c", "xfs", "/dev/sdc1"}}},
      {13, {{"/d", "", ""}}},
      {14, {{"/e", "", ""}}},
      {15, {{"", "ext4", "/dev/sdf"}}},
      {16, {{"/g", "tmpfs", "tmpfs"}}},
      {17, std::nullopt},
      {19, std::nullopt},
      {18, {{"/h\tt", "fuse.sshfs", "u@h:/x y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = find_mount(table, c.id);
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ((std::array<std::string, 3>{found->mount_point, found->type, found->source}), *c.found);
    }
  }
}

// A drive mounted where the user chose, outside the removable-media folders.
class DriveAnywhere : public ::testing::Test {
 protected:
  DriveAnywhere() : app(sink), dispatcher(app) {}
  void SetUp() override {
    if (!drive.ready()) GTEST_SKIP() << drive.why();
    testing::write_file(dir / "src/a.txt", "a");
    auto off = dispatcher.invoke("toggle_ransomware_protection", {{"enabled", false}});
    ASSERT_TRUE(off) << off.error();
  }

  std::string create_job(const fs::path& destination) {
    auto created = dispatcher.invoke("create_job", {{"name", "Docs"},
                                                    {"sourcePath", (dir / "src").string()},
                                                    {"destinationPath", destination.string()}});
    EXPECT_TRUE(created) << created.error();
    return (*created)["id"];
  }

  // What the editor does on Save: the job sent back with its destination.
  bool save_unchanged(const std::string& id) {
    auto job = dispatcher.invoke("get_job", {{"jobId", id}});
    if (!job) return false;
    auto saved = dispatcher.invoke("update_job", {{"job", *job}});
    EXPECT_TRUE(saved) << saved.error();
    return static_cast<bool>(saved);
  }

  static dev_t device(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
  }
  static bool empty_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && fs::directory_iterator(p, ec) == fs::directory_iterator();
  }

  testing::DataHome home;
  testing::TempDir dir;
  testing::LoopDrive drive{dir / "disk.img", dir / "srv/usb"};
  testing::RecordingSink sink;
  AppState app;
  Dispatcher dispatcher;
};

TEST_F(DriveAnywhere, UnpluggedItIsRefusedEverywhereAndPluggedBackItRunsAsBefore) {
  const fs::path usb = drive.path();
  const std::string drive_text = drive_not_available_text(usb.string());
  // The backup in a folder of the drive, and at the drive's top.
  for (const fs::path& destination : {usb / "Backups", usb}) {
    SCOPED_TRACE(destination.string());
    const std::string id = create_job(destination);
    ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", id}}));
    EXPECT_EQ(device(destination / "a.txt"), device(usb));
    const auto record = load_destination_record(id).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mount_point, usb.string());

    ASSERT_TRUE(drive.unplug());
    ASSERT_NE(device(usb), device(destination / "a.txt"));
    auto refused = dispatcher.invoke("start_backup", {{"jobId", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), drive_text);
    auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), drive_text);
    auto restored = dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), drive_text);
    // Nothing went to the system disk under the drive's folder.
    EXPECT_TRUE(empty_folder(usb));
    EXPECT_FALSE(fs::exists(dir / "back"));

    ASSERT_TRUE(drive.plug());
    testing::write_file(dir / "src/b.txt", "b");
    auto again = dispatcher.invoke("start_backup", {{"jobId", id}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::read_file(destination / "a.txt"), "a");
    EXPECT_EQ(testing::read_file(destination / "b.txt"), "b");
    auto ok = dispatcher.invoke("verify_backup", {{"jobId", id}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["verifiedOk"], 2);
    fs::remove(dir / "src/b.txt");
    // The next case's destination holds this one's: a folder belongs to one job.
    ASSERT_TRUE(dispatcher.invoke("delete_job", {{"jobId", id}}));
  }
}

TEST_F(DriveAnywhere, AMissingBackupFolderOnThePluggedDriveIsNotMadeAgainUntilTheJobIsSaved) {
  const fs::path folder = drive.path() / "Backups";
  const std::string id = create_job(folder);
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", id}}));
  fs::remove_all(folder);
  auto refused = dispatcher.invoke("start_backup", {{"jobId", id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), backup_folder_gone_text(folder.string()));
  EXPECT_FALSE(fs::exists(folder));
  // The way on the text names: the job saved with this destination.
  ASSERT_TRUE(save_unchanged(id));
  auto again = dispatcher.invoke("start_backup", {{"jobId", id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file(folder / "a.txt"), "a");
}

// A first run while the drive was not mounted went to the system disk below
// its mount folder; with the drive mounted, that record must not make every
// run ask for a drive that is connected.
TEST_F(DriveAnywhere, ADriveOtherThanTheRecordedOneIsNamedWithTheWayOn) {
  const fs::path folder = drive.path() / "Backups";
  ASSERT_TRUE(drive.unplug());
  const std::string id = create_job(folder);
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", id}}));
  const auto disk = file_system_of(folder);
  ASSERT_TRUE(disk) << disk.error();
  ASSERT_TRUE(drive.plug());
  const auto usb = file_system_of(drive.path());
  ASSERT_TRUE(usb) << usb.error();
  ASSERT_NE(usb->mount_point, disk->mount_point);

  const std::string text = other_file_system_text(folder.string(), *disk, *usb);
  EXPECT_NE(text.find(disk->mount_point), std::string::npos);
  EXPECT_NE(text.find(usb->mount_point), std::string::npos);
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"start_backup", {{"jobId", id}}},
           {"verify_backup", {{"jobId", id}}},
           {"start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}}}}) {
    auto refused = dispatcher.invoke(command, args);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), text) << command;
  }

  // Saving the job with its destination confirms the drive.
  ASSERT_TRUE(save_unchanged(id));
  auto ran = dispatcher.invoke("start_backup", {{"jobId", id}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(device(folder / "a.txt"), device(drive.path()));
  EXPECT_EQ(load_destination_record(id).value()->mount_point, usb->mount_point);
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();

  // Unplugged now, the drive is asked for, and a save while it is away
  // does not give its record up.
  ASSERT_TRUE(drive.unplug());
  ASSERT_TRUE(save_unchanged(id));
  auto away = dispatcher.invoke("start_backup", {{"jobId", id}});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), drive_not_available_text(usb->mount_point));
}

// Damaged records of the drives: read from their ".bak", never written over
// blindly, and a run whose drive is away stays refused.
TEST_F(DriveAnywhere, ADamagedRecordFileRefusesWhileTheDriveIsAwayAndKeepsEveryJobsRecord) {
  const std::string on_drive = create_job(drive.path() / "Backups");
  const std::string elsewhere = create_job(dir / "plain/dst");
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", on_drive}}));
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", elsewhere}}));
  const auto kept_drive = load_destination_record(on_drive).value();
  const auto kept_elsewhere = load_destination_record(elsewhere).value();
  ASSERT_TRUE(kept_drive && kept_elsewhere);
  const fs::path file = destination_records_path().value();
  const std::string good = testing::read_file(file);
  const std::string drive_text = drive_not_available_text(drive.path().string());

  struct Damage {
    const char* name;
    std::function<void()> apply;
  } damages[] = {
      {"stray byte", [&] { testing::write_file(file, good + "x"); }},
      {"folder in its place", [&] { fs::remove(file); fs::create_directories(file / "sub"); }},
      {"empty list", [&] { testing::write_file(file, "[]"); }},
      {"renamed key", [&] {
         std::string renamed = good;
         renamed.replace(renamed.find("\"mount_point\""), 13, "\"mount_pt\"");
         testing::write_file(file, renamed);
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.apply();
    ASSERT_TRUE(drive.unplug());
    auto refused = dispatcher.invoke("start_backup", {{"jobId", on_drive}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), drive_text);
    EXPECT_TRUE(empty_folder(drive.path()));
    EXPECT_EQ(load_destination_record(elsewhere).value(), kept_elsewhere);

    ASSERT_TRUE(drive.plug());
    auto ran = dispatcher.invoke("start_backup", {{"jobId", on_drive}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(load_destination_record(on_drive).value(), kept_drive);
    EXPECT_EQ(load_destination_record(elsewhere).value(), kept_elsewhere);
    // Stored data: a folder in the file's place is not removed to write it.
    if (fs::is_directory(file)) {
      EXPECT_TRUE(fs::exists(file / "sub"));
      fs::remove_all(file);
      testing::write_file(file, good);
    }
  }

  // Damaged with no good copy: kept as it is, and the run whose folder is
  // not there is refused.
  const std::string broken = good + "x";
  testing::write_file(file, broken);
  fs::remove(file.string() + ".bak");
  ASSERT_TRUE(drive.unplug());
  auto refused = dispatcher.invoke("start_backup", {{"jobId", on_drive}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unknown_drive_text(destination_records_damaged_text(file),
                                                (drive.path() / "Backups").string()));
  EXPECT_TRUE(empty_folder(drive.path()));
  ASSERT_TRUE(drive.plug());
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", on_drive}}));
  EXPECT_EQ(testing::read_file(file), broken);
}

TEST_F(DriveAnywhere, FirstRunsWorkAndANewDestinationChosenByTheUserStartsAfresh) {
  // A first run to the drive and one to a plain folder of the system disk.
  const std::string on_drive = create_job(drive.path() / "Backups");
  const std::string on_disk = create_job(dir / "plain/dst");
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", on_drive}}));
  ASSERT_TRUE(dispatcher.invoke("start_backup", {{"jobId", on_disk}}));
  EXPECT_EQ(testing::read_file(dir / "plain/dst/a.txt"), "a");
  auto disk = file_system_of(dir.path());
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(load_destination_record(on_disk).value()->mount_point, disk->mount_point);

  // Unplugged, the user points the job at another folder: that is where its
  // backups go from now on.
  ASSERT_TRUE(drive.unplug());
  auto job = dispatcher.invoke("get_job", {{"jobId", on_drive}});
  ASSERT_TRUE(job);
  (*job)["destination_path"] = (dir / "moved").string();
  auto updated = dispatcher.invoke("update_job", {{"job", *job}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(load_destination_record(on_drive).value());
  auto moved = dispatcher.invoke("start_backup", {{"jobId", on_drive}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(testing::read_file(dir / "moved/a.txt"), "a");
  EXPECT_EQ(load_destination_record(on_drive).value()->destination, (dir / "moved").string());
}

}  // namespace
}  // namespace mossgrove
