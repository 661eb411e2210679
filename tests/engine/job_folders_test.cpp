// A job's source and destination, and the destinations of two jobs, compared
// as the file system sees them: real folders, links and bind mounts.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/job_folders.h"
#include "engine/manifest.h"
#include "fakes/data_home.h"
#include "platform/linux/mountinfo.h"
#include "fakes/file_helpers.h"
#include "fakes/mounts.h"
#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

class JobFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "top/src/a.txt", "a");
    fs::create_directories(dir / "top/other");
    fs::create_directory_symlink(dir / "top/src", dir / "link-to-src");
    fs::create_directory_symlink(dir / "top", dir / "link-to-top");
    // A bind mount shows the source under another path, with its own device
    // number only where the kernel gives one; the inode is the source's.
    fs::create_directories(dir / "bind");
    bound = ::geteuid() == 0 && ::mount((dir / "top/src").c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  void TearDown() override {
    if (bound) ::umount2((dir / "bind").c_str(), MNT_DETACH);
  }

  testing::TempDir dir;
  bool bound = false;
};

TEST_F(JobFolders, TheSourceByAnyNameOrAFolderAboveItIsRefusedAndAFolderInsideItIsNot) {
  const std::string src = (dir / "top/src").string();
  const std::string holds = "holds";
  struct Case {
    std::string destination;
    std::string refusal;  // "", kSameFolderText or "holds"
  } cases[] = {
      {src + "/.", kSameFolderText},
      {src + "/./", kSameFolderText},
      {(dir / "top").string() + "//src", kSameFolderText},
      {(dir / "top/../top/src").string(), kSameFolderText},
      {src + "/x/..", kSameFolderText},
      {(dir / "link-to-src").string(), kSameFolderText},
      {(dir / "top").string(), holds},
      {(dir / "top/").string(), holds},
      {(dir / "link-to-top").string(), holds},
      {(dir / "top/other/..").string(), holds},
      {"/", holds},
      // Allowed: a folder inside the source (the run leaves it out), beside
      // it, or one whose name differs only in letter case.
      {src + "/backup", ""},
      {src + "/x/../backup", ""},
      {(dir / "link-to-src/backup").string(), ""},
      {(dir / "top/other").string(), ""},
      {(dir / "top/Src").string(), ""},
      {(dir / "top/src-2").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto checked = check_job_folders(src, c.destination);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else if (c.refusal == holds) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), destination_holds_source_text(c.destination, src));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
  // Resolving "x/.." made nothing.
  EXPECT_FALSE(fs::exists(dir / "top/src/x"));

  if (!bound) GTEST_SKIP() << "bind mounts need root";
  const auto via_bind = check_job_folders(src, (dir / "bind").string());
  ASSERT_FALSE(via_bind);
  EXPECT_EQ(via_bind.error(), kSameFolderText);
  EXPECT_TRUE(check_job_folders(src, (dir / "bind/backup").string()));
}

TEST_F(JobFolders, ADestinationBelongsToOneJob) {
  AppConfig config;
  BackupJob a;
  a.id = "a";
  a.name = "Photos";
  a.destination_path = (dir / "top/other/backups").string();
  BackupJob cloud_only;
  cloud_only.id = "c";
  cloud_only.name = "Cloud";
  config.jobs = {cloud_only, a};
  const std::string taken = destination_in_use_text("Photos");
  struct Case {
    fs::path destination;
    bool refused;
  } cases[] = {
      {dir / "top/other/backups", true},
      {dir / "top/other/backups/", true},
      {dir / "top/other/./backups/docs", true},
      {dir / "top/other", true},
      {dir / "link-to-top/other", true},
      {dir / "top", true},
      {dir / "top/other/backups-2", false},
      {dir / "top/src", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const auto checked = check_destination_of_its_own(config, "b", c.destination.string());
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), taken);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
  // A job does not conflict with itself.
  EXPECT_TRUE(check_destination_of_its_own(config, "a", *a.destination_path));
}

// A source that is a bind mount of a folder inside the destination lies, on
// its file system, below the destination, though its path as mounted does
// not show it: refused like any source inside its destination.
TEST_F(JobFolders, ASourceBoundFromInsideItsDestinationIsRefused) {
  fs::create_directories(dir / "dst/inner");
  testing::write_file(dir / "dst/inner/y", "y");
  testing::BindMount source(dir / "dst/inner", dir / "mounted-src");
  if (!source.mounted()) GTEST_SKIP() << source.why_not();
  const std::string src = (dir / "mounted-src").string(), dst = (dir / "dst").string();
  const auto checked = check_job_folders(src, dst);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), destination_holds_source_text(dst, src));
  // Its own folder and one beside it are still fine destinations.
  EXPECT_TRUE(check_job_folders(src, (dir / "elsewhere").string()));
  // A bind of a bind is followed to the folder it shows.
  testing::BindMount twice(dir / "mounted-src", dir / "twice");
  ASSERT_TRUE(twice.mounted()) << twice.why_not();
  EXPECT_FALSE(check_job_folders((dir / "twice").string(), dst));
}

TEST(MountRoots, ABoundFolderIsNamedThroughTheMountThatShowsMore) {
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:17 / /media/usb rw - ext4 /dev/sdb1 rw\n"
      "41 22 8:17 /backups/inner /home/u/src rw - ext4 /dev/sdb1 rw\n"
      "42 22 8:1 /srv/a\\040b /home/u/other rw - ext4 /dev/sda1 rw\n"
      "43 22 0:50 /x /home/u/lone rw - tmpfs tmpfs rw\n";
  const auto mounts = parse_mount_roots(table);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[3].root, "/srv/a b");
  struct Case {
    std::uint64_t id;
    std::string path;
    std::optional<std::string> real;
  } cases[] = {
      {41, "/home/u/src", "/media/usb/backups/inner"},
      {41, "/home/u/src/docs/a", "/media/usb/backups/inner/docs/a"},
      {42, "/home/u/other/x", "/srv/a b/x"},
      {30, "/media/usb/backups", std::nullopt},  // the whole file system
      {43, "/home/u/lone", std::nullopt},         // nothing shows more of it
      {99, "/home/u/src", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(unbound_path(mounts, c.id, c.path), c.real);
  }
}

// A restore into the backup folder, a folder inside it (its versions too)
// or one holding it is refused; any other folder is fine.
TEST_F(JobFolders, ARestoreTargetLiesOutsideTheBackupFolder) {
  const fs::path dst = dir / "top/other/backup";
  fs::create_directories(dst / ".versions");
  struct Case {
    fs::path target;
    bool refused;
  } cases[] = {
      {dst, true},          {dst / ".versions", true}, {dst / "docs/new", true}, {dir / "top/other", true},
      {dir / "top", true},  {dir / "link-to-top/other/backup", true},          {dir / "top/src", false},
      {dir / "restored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    const auto checked = check_restore_target(dst.string(), c.target.string());
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), restore_into_backup_text(c.target.string(), dst.string()));
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

// A destination holding another job's backup (by its record) is refused to
// any job whose id and source differ, from any data folder; the same source
// set up again as a new job takes it back, and a job whose source moved
// keeps it. A damaged record refuses until the user looks at it.
TEST_F(JobFolders, ADestinationTellsWhoseBackupItHolds) {
  const fs::path dst = dir / "top/other/backup";
  fs::create_directories(dst);
  const std::string src = (dir / "top/src").string();
  EXPECT_TRUE(check_destination_owner("a", src, dst.string()));  // no record yet

  ASSERT_TRUE(write_destination_owner(dst, {"a", "Photos", (dir / "link-to-src").string()}));
  auto read = read_destination_owner(dst);
  ASSERT_TRUE(read && *read);
  // The source with its links resolved, on this computer.
  EXPECT_EQ(**read, (DestinationOwner{"a", "Photos", src, this_machine_id(), (*read)->host_name}));

  EXPECT_TRUE(check_destination_owner("a", (dir / "moved").string(), dst.string()));
  EXPECT_TRUE(check_destination_owner("reinstalled", src, dst.string()));
  EXPECT_TRUE(check_destination_owner("reinstalled", (dir / "link-to-top/src").string(), dst.string()));
  const auto other = check_destination_owner("b", (dir / "top/other").string(), dst.string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), destination_owned_text(dst.string(), {"a", "Photos", src}));
  EXPECT_NE(other.error().find(src), std::string::npos);

  testing::write_file(dst / OWNER_FILE_NAME, "{\"job_id\": 7}");
  const auto damaged = check_destination_owner("a", src, dst.string());
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find((dst / OWNER_FILE_NAME).string()), std::string::npos) << damaged.error();
}

// Stands in for a computer: its machine id is `id` while the object lives.
class OnComputer {
 public:
  OnComputer(const fs::path& folder, const std::string& id) {
    testing::write_file(folder / id, id + "\n");
    if (const char* old = std::getenv(kVariable)) saved_ = old;
    ::setenv(kVariable, (folder / id).c_str(), 1);
  }
  ~OnComputer() {
    if (saved_) ::setenv(kVariable, saved_->c_str(), 1);
    else ::unsetenv(kVariable);
  }

 private:
  static constexpr const char* kVariable = "MOSSGROVE_TEST_MACHINE_ID_FILE";
  std::optional<std::string> saved_;
};

// The record tells computers apart: on another computer neither the same
// source nor the same job id takes the backup, and the refusal names the
// computer; on the same one a new job of the source does. A record from
// before the machine id is taken as this computer's and gets its id when
// next written.
TEST_F(JobFolders, AnotherComputersBackupIsRefusedWhateverItsSource) {
  const fs::path dst = dir / "top/other/backup";
  fs::create_directories(dst);
  const std::string src = (dir / "top/src").string();
  const std::string first_id(32, 'a'), second_id(32, 'b');
  {
    OnComputer first(dir.path(), first_id);
    EXPECT_EQ(this_machine_id(), first_id);
    ASSERT_TRUE(write_destination_owner(dst, {"a", "Docs", src}));
  }
  auto held = read_destination_owner(dst);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->machine_id, first_id);
  EXPECT_FALSE((*held)->host_name.empty());
  {
    OnComputer second(dir.path(), second_id);
    for (const char* job : {"a", "reinstalled"}) {
      SCOPED_TRACE(job);
      const auto refused = check_destination_owner(job, src, dst.string());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), other_computer_text(dst.string(), **held));
      EXPECT_TRUE(refused.error().starts_with("This backup folder holds the backup of the computer \"" +
                                              (*held)->host_name + "\""))
          << refused.error();
      EXPECT_NE(refused.error().find(":\n" + dst.string() + "\n\n"), std::string::npos) << refused.error();
    }
  }
  {
    OnComputer first(dir.path(), first_id);
    EXPECT_TRUE(check_destination_owner("reinstalled", src, dst.string()));
  }

  testing::write_file(dst / OWNER_FILE_NAME, "{\"job_id\": \"a\", \"job_name\": \"Docs\", \"source\": \"" + src + "\"}");
  OnComputer second(dir.path(), second_id);
  EXPECT_TRUE(check_destination_owner("reinstalled", src, dst.string()));
  EXPECT_FALSE(check_destination_owner("b", (dir / "top/other").string(), dst.string()));
  ASSERT_TRUE(write_destination_owner(dst, {"a", "Docs", src}));
  held = read_destination_owner(dst);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->machine_id, second_id);
}

// The record's bytes are a stored form other versions read: the keys in this
// order, pretty, and no computer where none is known (as records before it).
TEST_F(JobFolders, TheOwnerRecordIsWrittenInItsOneLayout) {
  const fs::path dst = dir / "backup";
  fs::create_directories(dst);
  const std::string src = (dir / "top/src").string();
  {
    OnComputer known(dir.path(), std::string(32, 'c'));
    ASSERT_TRUE(write_destination_owner(dst, {"a", "Docs \"x\"", src}));
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(testing::read_file(dst / OWNER_FILE_NAME),
              "{\n  \"job_id\": \"a\",\n  \"job_name\": \"Docs \\\"x\\\"\",\n  \"source\": \"" + src +
                  "\",\n  \"machine_id\": \"" + std::string(32, 'c') + "\",\n  \"host_name\": \"" + host +
                  "\"\n}");
  }
  OnComputer unknown(dir.path(), " ");  // a machine id of white space only
  ASSERT_TRUE(write_destination_owner(dst, {"b", "", src}));
  EXPECT_EQ(testing::read_file(dst / OWNER_FILE_NAME),
            "{\n  \"job_id\": \"b\",\n  \"job_name\": \"\",\n  \"source\": \"" + src + "\"\n}");
}

// A folder with a manifest and no owner record holds a backup from before the
// record: only a job that shows it is its own takes it, by its history or by
// finding each listed file in its source at the recorded size.
TEST_F(JobFolders, ABackupFromBeforeTheRecordIsTakenOnlyByAJobThatShowsItIsItsOwn) {
  testing::DataHome home;
  const fs::path dst = dir / "backup";
  const std::string src = (dir / "top/src").string();  // holds a.txt, 1 byte
  testing::write_file(dir / "top/src/sub/b.txt", "bb");
  fs::create_directories(dst);
  EXPECT_TRUE(check_backup_without_owner("j", src, dst.string()));  // no manifest: nothing to take

  struct Case {
    const char* what;
    std::string manifest;
    bool taken;
  } cases[] = {
      {"every file found at its size", R"({"a.txt":{"size":1,"mtime":1},"sub/b.txt":{"size":2,"mtime":1}})", true},
      {"a file of another size", R"({"a.txt":{"size":1,"mtime":1},"sub/b.txt":{"size":3,"mtime":1}})", false},
      {"a file the source lacks", R"({"a.txt":{"size":1,"mtime":1},"c.txt":{"size":1,"mtime":1}})", false},
      {"a key leaving the source", R"({"../src/a.txt":{"size":1,"mtime":1}})", false},
      {"no file listed", "{}", false},
      {"a damaged manifest", R"({"a.txt":{"size":1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(dst / MANIFEST_FILE_NAME, c.manifest);
    const auto checked = check_backup_without_owner("j", src, dst.string());
    if (c.taken) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), unproven_backup_text(dst.string()));
    }
  }
  // A record settles it either way.
  ASSERT_TRUE(write_destination_owner(dst, {"j", "Docs", src}));
  EXPECT_TRUE(check_backup_without_owner("other", (dir / "top/other").string(), dst.string()));
}

// Folders named in commands are whole paths without NUL characters.
TEST(FolderTexts, RelativeAndNulFoldersAreRefused) {
  EXPECT_TRUE(check_folder_text("destination", "/media/usb/backup"));
  for (const std::string& bad : {std::string("reldst"), std::string("./x"), std::string(""), std::string("~/b"),
                                std::string("/a\0b", 4)}) {
    SCOPED_TRACE(bad);
    const auto checked = check_folder_text("destination", bad);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("destination folder"), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace mossgrove
