#include "engine/backup_drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manifest.h"
#include "engine/restore.h"
#include "run/restore_events.h"
#include "engine/source_walk.h"
#include "engine/verification.h"
#include "run/verification_events.h"
#include "fakes/file_helpers.h"
#include "fakes/fuse_drive.h"
#include "fakes/mounts.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "run/copy_phase.h"
#include "support/file_io.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::FuseDrive;
using testing::read_file;
using testing::RecordingSink;
using testing::TempDir;
using testing::tree;
using testing::write_file;

std::map<std::string, std::string> bases(const std::vector<std::string_view>& keys, const DriveTraits& traits,
                                         const std::map<std::string, std::string>& recorded = {}) {
  auto got = assign_stored_bases(keys, traits, [&](std::string_view key) -> std::optional<std::string> {
    const auto it = recorded.find(std::string(key));
    if (it == recorded.end()) return std::nullopt;
    return it->second;
  });
  return {got.begin(), got.end()};
}

TEST(BackupDrive, NamesTheDriveCannotTellApartOrHoldGetStoredNamesOfTheirOwn) {
  DriveTraits folds;
  folds.folds_case = true;
  // The first of two names in listing order keeps it; a file never takes a
  // folder's name; names that differ only in their folders' case are apart.
  EXPECT_EQ(bases({"Report.txt", "report.txt", "REPORT.TXT", "x", "X/y", "Docs/a", "docs/b", "résumé", "RÉSUMÉ"},
                  folds),
            (std::map<std::string, std::string>{{"report.txt", "report%~2.txt"},
                                                {"REPORT.TXT", "REPORT%~3.TXT"},
                                                {"x", "x%~2"},
                                                {"RÉSUMÉ", "RÉSUMÉ%~2"}}));
  // Where it would meet another file's name, a name with "%" escapes it.
  EXPECT_EQ(bases({"a%~2.txt", "A.txt", "a.txt"}, folds),
            (std::map<std::string, std::string>{{"a.txt", "a%~3.txt"}}));

  DriveTraits refuses;
  refuses.refuses_reserved_characters = true;
  refuses.refuses_trailing_dot = true;
  EXPECT_EQ(bases({"a:b.txt", "dir?/f", "ok.txt", "50%.txt", "end.", "end ", "c\x01"}, refuses),
            (std::map<std::string, std::string>{{"a:b.txt", "a%3Ab.txt"},
                                                {"dir?/f", "dir%3F/f"},
                                                {"end.", "end%2E"},
                                                {"end ", "end%20"},
                                                {"c\x01", "c%01"}}));
  // A source name that looks like an escape meets the escaped one: it gets
  // its own, and both map back.
  const auto meeting = bases({"a%3Ab.txt", "a:b.txt"}, refuses);
  EXPECT_EQ(meeting, (std::map<std::string, std::string>{{"a:b.txt", "a%3Ab%~2.txt"}}));
  for (const auto& [key, base] : meeting) EXPECT_TRUE(stored_base_matches(base, key)) << key;
  EXPECT_FALSE(stored_base_matches("a%3Ab.txt", "a%3Ab"));
  EXPECT_FALSE(stored_base_matches("a%zz", "a"));
  EXPECT_EQ(stored_suffix_length("a%3Ab.txt.zst.enc", "a:b.txt"), 8u);
  EXPECT_EQ(stored_suffix_length("notes.zst", "notes.zst"), 0u);

  // A second run names every file as the first did, whatever the order.
  EXPECT_EQ(bases({"report.txt", "Report.txt"}, folds, {{"report.txt", "report%~2.txt"}, {"Report.txt", "Report.txt"}}),
            (std::map<std::string, std::string>{{"report.txt", "report%~2.txt"}}));
  // A plain Linux folder needs none.
  EXPECT_TRUE(bases({"a:b", "A", "a"}, DriveTraits{}).empty());
}

TEST(BackupDrive, AFolderIsAskedWhatItKeeps) {
  TempDir dir;
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const DriveTraits traits = probe_drive(fd.get());
  EXPECT_FALSE(traits.folds_case);
  EXPECT_TRUE(traits.keeps_modes);
  EXPECT_FALSE(traits.refuses_reserved_characters);
  EXPECT_FALSE(traits.refuses_trailing_dot);
  EXPECT_TRUE(tree(dir.path()).empty()) << "the probe leaves nothing behind";
  EXPECT_EQ(fold_case("Ärger-ß.txt"), "ÄRGER-ß.TXT");
}

// The probe asked a folder where a plain name was just made for a name with
// a character drives refuse: any answer but a lack of room says the name
// cannot be held there.
TEST(BackupDrive, TheProbeTakesEveryRefusalOfANameForOne) {
  for (const int error : {EPERM, ENOSYS, EINVAL, ENOENT, EILSEQ, EACCES})
    EXPECT_TRUE(name_refused_by(error)) << error;
  for (const int error : {ENOSPC, EDQUOT, EMFILE, EEXIST}) EXPECT_FALSE(name_refused_by(error)) << error;

  struct Case {
    const char* key;
    bool exact, folded;
  };
  for (const auto& c : {Case{".backup-manifest.json", true, true}, Case{".BACKUP-MANIFEST.JSON", false, true},
                        Case{".Backup-Owner.json", false, true}, Case{".backup-folders.json", true, true},
                        Case{".Versions/old.txt", false, true}, Case{".versions", true, true},
                        Case{".mossgrove-tmp-abc123", false, false},
                        Case{".backup-manifest.json.corrupt-2024", false, false},
                        Case{"docs/.backup-manifest.json", false, false}, Case{".versionsX/a", false, false},
                        Case{"notes.txt", false, false}}) {
    EXPECT_EQ(reserved_top_name(c.key, false), c.exact) << c.key;
    EXPECT_EQ(reserved_top_name(c.key, true), c.folded) << c.key;
  }
  constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
  EXPECT_TRUE(past_file_size_limit("vfat", kFourGiB));
  EXPECT_FALSE(past_file_size_limit("vfat", kFourGiB - 1));
  EXPECT_FALSE(past_file_size_limit("exfat", 2 * kFourGiB));
}

// --- Backups on real drives ---------------------------------------------

BackupRunTally back_up(const fs::path& src, const fs::path& dst, bool versions = false, bool compress = false) {
  BackupRunOptions o;
  o.job_id = "job";
  o.source_path = src.string();
  o.destination_path = dst.string();
  o.versioning_enabled = versions;
  o.max_versions = 5;
  o.compression = compress;
  SourceWalkExtras extras;
  extras.skip_folder = dst;
  const auto files = collect_source_files(src, ExclusionMatcher{}, nullptr, extras);
  RecordingSink sink;
  BackupRunTally tally;
  fs::create_directories(dst);
  auto taken = Destination::take_for_run(dst.string(), CancelToken{});
  EXPECT_TRUE(taken && *taken);
  Destination destination = std::move(**taken);
  destination.open();
  run_local_copy_phase(sink, o, destination, CancelToken{}, CopyPhaseInput{files, load_manifest(dst)}, tally);
  return tally;
}

nlohmann::ordered_json restore(const fs::path& backup, const fs::path& target) {
  BackupJob job;
  job.id = "job";
  job.source_path = target.string();
  job.destination_path = backup.string();
  RecordingSink sink;
  auto r = run_restore(sink, job, RestoreRequest{}, CancelToken{});
  EXPECT_TRUE(r) << r.error();
  const auto complete = sink.named(kRestoreCompleteEvent);
  return complete.empty() ? nlohmann::ordered_json() : complete[0].payload;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The files people keep that such drives get wrong.
void make_source(const fs::path& src) {
  write_file(src / "Report.txt", "upper case");
  write_file(src / "report.txt", "lower case");
  write_file(src / "private" / "letter.txt", "dear");
  write_file(src / "run.sh", "#!/bin/sh\n");
  write_file(src / "a:b.txt", "colon");
  write_file(src / "what?.txt", "question");
  write_file(src / "trailing.", "dot");
  write_file(src / "Docs" / "one.txt", "one");
  write_file(src / "docs" / "two.txt", "two");
  ::chmod((src / "private" / "letter.txt").c_str(), 0600);
  ::chmod((src / "private").c_str(), 0700);
  ::chmod((src / "run.sh").c_str(), 0755);
  // An odd second: a FAT drive keeps two-second steps.
  for (const auto& [name, contents] : tree(src)) testing::set_mtime(src / name, 1'600'000'001, 123456789);
}

struct DriveCase {
  const char* name;
  FuseDrive::Kind kind;
  const char* options;
};

class OnRealDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(OnRealDrive, BackupVerifySecondRunAndRestoreKeepEveryFile) {
  TempDir dir;
  FuseDrive drive(GetParam().kind, dir / "drive.img", dir / "drive", GetParam().options);
  if (!drive.ready()) GTEST_SKIP() << GetParam().name << ": " << drive.why_not();
  const fs::path src = dir / "src", dst = drive.path() / "backup", out = dir / "out";
  make_source(src);
  const auto source = tree(src);

  const auto first = back_up(src, dst);
  EXPECT_TRUE(first.error_messages.empty()) << first.error_messages.front();
  EXPECT_EQ(first.files_copied, source.size());

  RecordingSink sink;
  const auto verified = run_verification(sink, "job", dst, CancelToken{});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->verified_ok, source.size());
  EXPECT_EQ(verified->mismatched + verified->missing, 0u);

  const auto second = back_up(src, dst);
  EXPECT_EQ(second.files_copied, 0u) << "a second run with nothing changed copies nothing";
  EXPECT_TRUE(second.error_messages.empty());

  const auto answer = restore(dst, out);
  EXPECT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(tree(out), source);
  EXPECT_EQ(mode_of(out / "private" / "letter.txt"), 0600u);
  EXPECT_EQ(mode_of(out / "private"), 0700u);
  EXPECT_EQ(mode_of(out / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(out / "Report.txt") & 0022, 0u);
  struct stat st{};
  ASSERT_EQ(::stat((out / "report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'001);
}

TEST_P(OnRealDrive, RestoreIntoTheDriveNeverWritesOneFileOverAnother) {
  TempDir dir;
  FuseDrive drive(GetParam().kind, dir / "drive.img", dir / "drive", GetParam().options);
  if (!drive.ready()) GTEST_SKIP() << GetParam().name << ": " << drive.why_not();
  const fs::path src = dir / "src", dst = dir / "backup", out = drive.path() / "out";
  write_file(src / "Report.txt", "upper case");
  write_file(src / "report.txt", "lower case");
  ASSERT_EQ(back_up(src, dst).files_copied, 2u);

  const auto answer = restore(dst, out);
  UniqueFd fd(::open(drive.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!probe_drive(fd.get()).folds_case) {
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(tree(out), tree(src));
    return;
  }
  // One is restored, the other is named with the cause; neither is lost.
  EXPECT_EQ(answer["status"], "partial_failure") << answer.dump();
  EXPECT_EQ(answer["filesRestored"], 1);
  ASSERT_EQ(answer["errorMessages"].size(), 1u);
  const std::string message = answer["errorMessages"][0];
  EXPECT_NE(message.find("Report.txt"), std::string::npos) << message;
  EXPECT_NE(message.find("report.txt"), std::string::npos) << message;
  EXPECT_NE(message.find("letter case"), std::string::npos) << message;
  const auto got = tree(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, tree(src).at(got.begin()->first));
}

// On exFAT (names fold case), a source entry at the top named like one of
// the backup's records in other letters is refused out loud: never written
// over a record, nor a record over it, and the versions never mix with a
// source folder of that name.
TEST(BackupDriveOnExfat, NamesOfTheBackupsRecordsInOtherLettersAreRefused) {
  TempDir dir;
  FuseDrive drive(FuseDrive::Kind::Exfat, dir / "drive.img", dir / "drive", "");
  if (!drive.ready()) GTEST_SKIP() << drive.why_not();
  const fs::path src = dir / "src", dst = drive.path() / "backup", out = dir / "out";
  write_file(src / ".BACKUP-MANIFEST.JSON", "mine");
  write_file(src / ".Backup-Owner.json", "mine too");
  write_file(src / ".Versions" / "draft.txt", "a draft");
  write_file(src / "keep.txt", "first");
  testing::set_mtime(src / "keep.txt", 1'600'000'000);

  for (int run = 0; run < 2; ++run) {
    const auto tally = back_up(src, dst, true);
    EXPECT_EQ(tally.files_copied, 1u);
    ASSERT_EQ(tally.error_messages.size(), 3u);
    for (const std::string_view name : {".BACKUP-MANIFEST.JSON", ".Backup-Owner.json", "draft.txt"}) {
      bool named = false;
      for (const auto& m : tally.error_messages)
        named = named || (m.find(name) != std::string::npos && m.find("letter case") != std::string::npos &&
                          m.find("reserved") != std::string::npos);
      EXPECT_TRUE(named) << name << ": " << tally.error_messages[0];
    }
    // Changed, so the second run keeps a version of the first copy.
    write_file(src / "keep.txt", "second");
  }
  const auto manifest = read_manifest(dst);
  EXPECT_FALSE(manifest.damage);
  EXPECT_EQ(manifest.manifest.size(), 1u);

  RecordingSink sink;
  const auto verified = run_verification(sink, "job", dst, CancelToken{});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->verified_ok, 1u);
  EXPECT_EQ(verified->mismatched + verified->missing, 0u);

  const auto answer = restore(dst, out);
  EXPECT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"keep.txt", "second"}}));
}

// exFAT keeps no bits and refuses a set-id bit: the file is backed up all
// the same, and comes back with its plain bits.
TEST(BackupDriveOnExfat, ASetUidFileIsBackedUpAndRestoredWithItsPlainBits) {
  TempDir dir;
  FuseDrive drive(FuseDrive::Kind::Exfat, dir / "drive.img", dir / "drive", "");
  if (!drive.ready()) GTEST_SKIP() << drive.why_not();
  const fs::path src = dir / "src", dst = drive.path() / "backup", out = dir / "out";
  write_file(src / "tool", "#!/bin/sh\n");
  write_file(src / "shared" / "note.txt", "note");
  ASSERT_EQ(::chmod((src / "tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src / "shared").c_str(), 01777), 0);
  const auto tally = back_up(src, dst);
  EXPECT_TRUE(tally.error_messages.empty()) << tally.error_messages.front();
  EXPECT_EQ(tally.files_copied, 2u);
  EXPECT_EQ(restore(dst, out)["status"], "success");
  EXPECT_EQ(read_file(out / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(out / "tool") & 0777, 0755u);
  EXPECT_EQ(mode_of(out / "shared") & 0777, 0777u);
}

INSTANTIATE_TEST_SUITE_P(Drives, OnRealDrive,
                         ::testing::Values(DriveCase{"exfat", FuseDrive::Kind::Exfat, ""},
                                           DriveCase{"ntfs", FuseDrive::Kind::Ntfs, "windows_names"},
                                           DriveCase{"ntfs_posix_names", FuseDrive::Kind::Ntfs, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackupDrive, OnTheKernelsVfatTimesInTwoSecondStepsCopyNothingAgain) {
  TempDir dir;
  testing::VfatImage vfat(dir / "vfat.img", dir / "drive");
  if (!vfat.mounted()) GTEST_SKIP() << vfat.why_not();
  const fs::path src = dir / "src", dst = dir / "drive" / "backup", out = dir / "out";
  write_file(src / "odd.txt", "odd second");
  testing::set_mtime(src / "odd.txt", 1'600'000'001, 500);
  ASSERT_EQ(back_up(src, dst).files_copied, 1u);
  EXPECT_EQ(back_up(src, dst).files_copied, 0u);
  EXPECT_EQ(restore(dst, out)["status"], "success");
  struct stat st{};
  ASSERT_EQ(::stat((out / "odd.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'001);
}

// A copy whose drive kept a rounded time (FAT's two-second steps) gives the
// restored file the source's second; one that kept the exact time keeps it.
TEST(BackupDrive, RestoreGivesTheRecordedSecondWhereTheDriveRoundedIt) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst", out = dir / "out";
  write_file(src / "rounded.txt", "a");
  write_file(src / "exact.txt", "b");
  testing::set_mtime(src / "rounded.txt", 1'600'000'001, 700);
  testing::set_mtime(src / "exact.txt", 1'600'000'003, 900);
  ASSERT_EQ(back_up(src, dst).files_copied, 2u);
  testing::set_mtime(dst / "rounded.txt", 1'600'000'002);
  EXPECT_EQ(back_up(src, dst).files_copied, 0u);
  EXPECT_EQ(restore(dst, out)["status"], "success");
  struct stat st{};
  ASSERT_EQ(::stat((out / "rounded.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'001);
  ASSERT_EQ(::stat((out / "exact.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'003);
  EXPECT_EQ(st.st_mtim.tv_nsec, 900);
}

// Backups made before the bits were recorded, on a drive that keeps none:
// nothing comes back more open than a new file.
TEST(BackupDrive, WithoutRecordedBitsACopyShowingAllBitsComesBackAsANewFile) {
  TempDir dir;
  const fs::path dst = dir / "dst", out = dir / "out";
  write_file(dst / "old" / "file.txt", "old");
  write_file(dst / "kept.sh", "#!/bin/sh\n");
  ::chmod((dst / "old" / "file.txt").c_str(), 0777);
  ::chmod((dst / "old").c_str(), 0777);
  ::chmod((dst / "kept.sh").c_str(), 0750);
  const mode_t umask = current_umask();
  EXPECT_EQ(restore(dst, out)["status"], "success");
  EXPECT_EQ(mode_of(out / "old" / "file.txt"), 0666 & ~umask & ~S_IWOTH);
  EXPECT_EQ(mode_of(out / "old"), 0777 & ~umask & ~S_IWOTH);
  EXPECT_EQ(mode_of(out / "kept.sh"), 0750u);
}

// A file larger than the drive holds in one file (FAT32: 4 GiB) fails alone,
// named with the limit; the run goes on. The limit is made here with the
// process's own file size limit, which gives the same EFBIG.
TEST(BackupDrive, FileLargerThanTheDriveHoldsFailsAloneNamingTheLimit) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "big.bin", std::string(3 << 20, 'x'));
  write_file(src / "small.txt", "small");
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto tally = back_up(src, dst);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(tally.files_copied, 1u);
  ASSERT_EQ(tally.error_messages.size(), 1u);
  const std::string& message = tally.error_messages[0];
  EXPECT_NE(message.find("big.bin"), std::string::npos) << message;
  EXPECT_NE(message.find("cannot hold a file this large"), std::string::npos) << message;
  EXPECT_EQ(message.find("full"), std::string::npos) << message;
  EXPECT_EQ(read_file(dst / "small.txt"), "small");
}

// A compressed name grows by its suffix: past the drive's limit the file
// fails alone with a text naming it and the limit; the others are copied.
TEST(BackupDrive, AStoredNamePastTheDrivesLimitFailsNamingTheFileAndTheLimit) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  const std::string long_name = std::string(251, 'n') + ".txt";
  write_file(src / long_name, "long");
  write_file(src / "short.txt", "short");
  const auto tally = back_up(src, dst, false, true);
  EXPECT_EQ(tally.files_copied, 1u);
  ASSERT_EQ(tally.error_messages.size(), 1u);
  const std::string& message = tally.error_messages[0];
  EXPECT_NE(message.find(long_name), std::string::npos) << message;
  EXPECT_NE(message.find("259 bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("at most 255 bytes"), std::string::npos) << message;
}

// On a drive that keeps bits, a run where only a chmod changed a file
// records the new bits, and a restore gives them back.
TEST(BackupDrive, BitsChangedByAChmodAloneComeBackFromARestore) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst", out = dir / "out";
  write_file(src / "plan.txt", "plan");
  ASSERT_EQ(::chmod((src / "plan.txt").c_str(), 0644), 0);
  ASSERT_EQ(back_up(src, dst).files_copied, 1u);
  ASSERT_EQ(::chmod((src / "plan.txt").c_str(), 0600), 0);
  const auto second = back_up(src, dst);
  EXPECT_EQ(second.files_copied, 0u);
  EXPECT_TRUE(second.error_messages.empty());
  EXPECT_EQ(restore(dst, out)["status"], "success");
  EXPECT_EQ(mode_of(out / "plan.txt"), 0600u);
}

}  // namespace
}  // namespace mossgrove
