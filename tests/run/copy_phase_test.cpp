#include "run/copy_phase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "engine/file_writer.h"
#include "engine/manifest.h"
#include "engine/restore.h"
#include "run/restore_events.h"
#include "engine/source_walk.h"
#include "engine/verification.h"
#include "run/verification_events.h"
#include "engine/versions.h"
#include "fakes/file_helpers.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/tmpfs_mount.h"
#include "support/file_io.h"
#include "support/hashing.h"
#include "support/text.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::b3sum;
using testing::read_file;
using testing::RecordingSink;
using testing::sample_bytes;
using testing::TempDir;
using testing::tree;
using testing::TmpfsMount;
using testing::write_file;

struct Settings {
  bool compress = false;
  bool versioning = false;
  std::optional<std::string> password;
  std::size_t workers = 0;
  std::uint32_t max_versions = 100;
  bool verify = false;
  std::function<void(const fs::path&)> before_read_back = {};
  std::function<void(const fs::path&)> after_copy_written = {};
  // What the walk read of the files and folders serves the phase, as in a run.
  bool walked = false;
};

// The destination folder as a run holds it: made, locked and opened.
Destination held_destination(const fs::path& dst) {
  fs::create_directories(dst);
  auto taken = Destination::take_for_run(dst.string(), CancelToken{});
  EXPECT_TRUE(taken && *taken);
  Destination destination = std::move(**taken);
  destination.open();
  return destination;
}

BackupRunTally copy_phase(const fs::path& src, const fs::path& dst, const Settings& s = {},
                          RecordingSink* events = nullptr, PhaseEnd* end = nullptr,
                          const CancelToken& cancel = {}) {
  BackupRunOptions o;
  o.job_id = "job";
  o.source_path = src.string();
  o.destination_path = dst.string();
  o.compression = s.compress;
  o.versioning_enabled = s.versioning;
  o.max_versions = s.max_versions;
  o.verify_after_backup = s.verify;
  o.before_read_back = s.before_read_back;
  o.after_copy_written = s.after_copy_written;
  o.encryption_enabled = s.password.has_value();
  o.encryption_password = s.password;
  o.copy_workers = s.workers;
  SourceWalkExtras extras;
  extras.skip_folder = dst;
  SourceFolders folders;
  if (s.walked) extras.folders = &folders;
  const auto files = collect_source_files(src, ExclusionMatcher{}, nullptr, extras);
  RecordingSink local;
  BackupRunTally tally;
  Destination destination = held_destination(dst);
  const PhaseEnd e = run_local_copy_phase(events ? *events : local, o, destination, cancel,
                                          CopyPhaseInput{files, load_manifest(dst), s.walked, s.walked ? &folders : nullptr},
                                          tally);
  if (end) *end = e;
  return tally;
}

std::map<std::string, std::string> restored(const fs::path& backup, const fs::path& target,
                                            const std::optional<std::string>& password = std::nullopt) {
  BackupJob job;
  job.id = "job";
  job.source_path = target.string();
  job.destination_path = backup.string();
  RestoreRequest request;
  request.encryption_password = password;
  RecordingSink sink;
  auto r = run_restore(sink, job, request, CancelToken{});
  EXPECT_TRUE(r) << r.error();
  return tree(target);
}

VerificationResult verified(const fs::path& dst) {
  RecordingSink sink;
  auto r = run_verification(sink, "job", dst, CancelToken{});
  EXPECT_TRUE(r) << r.error();
  return r ? *r : VerificationResult{};
}

// Changes one byte of a file and gives it back its size and time, as a
// failing disk would.
void flip_byte_keeping_time(const fs::path& p) {
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  std::string bytes = read_file(p);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(p, bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The restore-complete payload of a restore of `backup` into `target`.
nlohmann::ordered_json restore_result(const fs::path& backup, const fs::path& target) {
  BackupJob job;
  job.id = "job";
  job.source_path = target.string();
  job.destination_path = backup.string();
  RestoreRequest request;
  request.conflict_resolution = "overwrite_all";
  RecordingSink sink;
  EXPECT_TRUE(run_restore(sink, job, request, CancelToken{}));
  const auto complete = sink.named(kRestoreCompleteEvent);
  return complete.empty() ? nlohmann::ordered_json() : complete[0].payload;
}

bool has_message(const BackupRunTally& t, std::string_view part) {
  for (const auto& m : t.error_messages)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(CopyPhase, ManifestThatCannotBeSavedIsAnErrorAndTheOldOneStaysWhole) {
  TempDir dir;
  TmpfsMount disk(dir / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  const fs::path src = dir / "src", dst = disk.path() / "dst";
  write_file(src / "first.txt", "1");
  ASSERT_EQ(copy_phase(src, dst).errors, 0u);
  // The copies still fit (a page each), their manifest with long names does not.
  for (int i = 0; i < 240; ++i) write_file(src / (std::to_string(i) + std::string(200, 'n')), "x");
  const auto tally = copy_phase(src, dst);
  EXPECT_GE(tally.files_copied, 200u);
  EXPECT_TRUE(has_message(tally, "Failed to save the backup manifest")) << ::testing::PrintToString(tally.error_messages);
  // Whatever manifest is there reads whole.
  EXPECT_FALSE(load_manifest(dst).empty());
  EXPECT_TRUE(parse_manifest(read_file(dst / MANIFEST_FILE_NAME)).has_value());
}

// A run killed before it saved its manifest left current copies, one of them
// of a file changed since the last manifest: the next run keeps and re-hashes
// them instead of copying and versioning them again.
TEST(CopyPhase, CopiesOfAKilledRunCountWithFreshHashes) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  for (int i = 0; i < 5; ++i) write_file(src / ("f" + std::to_string(i) + ".txt"), sample_bytes(4000, i));
  const Settings settings{true, true, std::nullopt};
  ASSERT_EQ(copy_phase(src, dst, settings).files_copied, 5u);

  write_file(src / "f1.txt", sample_bytes(5000, 99));
  // What the killed run wrote before it died.
  ASSERT_TRUE(write_backup_copy(src / "f1.txt", dst / "f1.txt", StoredForm{true, false}, std::nullopt));
  for (const bool manifest_lost : {false, true}) {
    if (manifest_lost) fs::remove(dst / MANIFEST_FILE_NAME);
    const auto tally = copy_phase(src, dst, settings);
    EXPECT_EQ(tally.files_copied, 0u) << manifest_lost;
    EXPECT_EQ(tally.errors, 0u);
    EXPECT_TRUE(list_versions(dst).empty()) << manifest_lost;
    const auto result = verified(dst);
    EXPECT_EQ(result.verified_ok, 5u) << manifest_lost;
    EXPECT_EQ(result.mismatched, 0u) << manifest_lost;
  }
  EXPECT_EQ(restored(dst, dir / "back"), tree(src));
}

TEST(CopyPhase, VersionThatDoesNotFitIsRemovedAndEndsThePhaseAsFull) {
  TempDir dir;
  TmpfsMount disk(dir / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  const fs::path src = dir / "src", dst = disk.path() / "dst";
  write_file(src / "big.bin", std::string(140 * 1024, 'a'));
  const Settings settings{false, true, std::nullopt};
  ASSERT_EQ(copy_phase(src, dst, settings).files_copied, 1u);
  write_file(src / "big.bin", std::string(140 * 1024, 'b'));
  testing::set_mtime(src / "big.bin", 2000000000);

  PhaseEnd end{};
  const auto tally = copy_phase(src, dst, settings, nullptr, &end);
  EXPECT_EQ(end, PhaseEnd::DestinationFull);
  EXPECT_EQ(tally.files_copied, 0u);
  ASSERT_EQ(tally.error_messages.size(), 1u) << ::testing::PrintToString(tally.error_messages);
  EXPECT_TRUE(has_message(tally, "The backup destination is full")) << tally.error_messages[0];
  EXPECT_TRUE(list_versions(dst).empty());
  EXPECT_EQ(read_file(dst / "big.bin"), std::string(140 * 1024, 'a'));
  for (const auto& [name, bytes] : tree(dst)) EXPECT_FALSE(is_temp_file_name(fs::path(name).filename().native())) << name;
}

// Replaced files are written beside their old copies, which go only when the
// new ones take their place: three edited 40 MB files copied at once need
// 120 MB on a drive with 80 MB free, though each fits alone. The files that
// met the full drive are copied again one at a time, and the run completes.
// Only a file that does not fit alone makes the drive full, and then the
// figures of the text agree.
TEST(CopyPhase, CopiesThatFillTheDriveTogetherAreTriedAgainAlone) {
  TempDir dir;
  TmpfsMount disk(dir / "disk", "200m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  const fs::path src = dir / "src", dst = disk.path() / "dst";
  constexpr std::size_t kSize = 40 << 20;
  for (int i = 0; i < 3; ++i) write_file(src / ("video" + std::to_string(i) + ".mp4"), sample_bytes(kSize, i));
  Settings settings;
  settings.workers = 3;
  ASSERT_EQ(copy_phase(src, dst, settings).files_copied, 3u);
  for (int i = 0; i < 3; ++i) {
    write_file(src / ("video" + std::to_string(i) + ".mp4"), sample_bytes(kSize, 10 + i));
    testing::set_mtime(src / ("video" + std::to_string(i) + ".mp4"), 2000000000);
  }
  PhaseEnd end{};
  const auto tally = copy_phase(src, dst, settings, nullptr, &end);
  EXPECT_EQ(end, PhaseEnd::Done) << ::testing::PrintToString(tally.error_messages);
  EXPECT_EQ(tally.errors, 0u) << ::testing::PrintToString(tally.error_messages);
  EXPECT_EQ(tally.files_copied, 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "video" + std::to_string(i) + ".mp4";
    EXPECT_EQ(b3sum(dst / name), b3sum(src / name)) << name;
  }

  // A file that cannot fit alone: the drive is full, and the text's figures
  // agree (more needed = still to copy - free).
  write_file(src / "huge.bin", sample_bytes(150 << 20, 99));
  PhaseEnd full{};
  const auto refused = copy_phase(src, dst, settings, nullptr, &full);
  EXPECT_EQ(full, PhaseEnd::DestinationFull);
  ASSERT_EQ(refused.error_messages.size(), 1u) << ::testing::PrintToString(refused.error_messages);
  const std::string& text = refused.error_messages[0];
  EXPECT_TRUE(text.starts_with("The backup destination is full: about ")) << text;
  EXPECT_NE(text.find("more free space is needed to finish this backup (150.0 MiB still to copy, "), std::string::npos)
      << text;
}

// With several files copied at once, progress counts the bytes of every one
// of them, not those of one file: the three copies are held, written, until a
// progress event has been sent while all three are under way.
TEST(CopyPhase, ProgressCountsTheBytesOfEveryFileBeingCopied) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  constexpr std::size_t kSize = 1 << 20;
  for (const char* folder : {"a", "b", "c"}) write_file(src / folder / "f.bin", sample_bytes(kSize, folder[0]));
  RecordingSink events;
  std::mutex m;
  std::condition_variable cv;
  int written = 0;
  std::size_t before = 0;  // events sent before all three were written
  Settings settings;
  settings.workers = 3;
  settings.after_copy_written = [&](const fs::path&) {
    std::unique_lock lock(m);
    if (++written == 3) before = events.named("backup-progress").size();
    cv.notify_all();
    cv.wait(lock, [&] { return written >= 3; });
    const std::size_t wanted = before + 1;
    lock.unlock();
    // No file is finished while all are held: the next event is the
    // ticker's, sent while the three copies are under way.
    EXPECT_TRUE(events.wait_for("backup-progress", wanted, std::chrono::seconds(60)));
  };
  const auto tally = copy_phase(src, dst, settings, &events);
  ASSERT_EQ(tally.files_copied, 3u);
  const auto progress = events.named("backup-progress");
  ASSERT_GT(progress.size(), before);
  EXPECT_EQ(progress[before].payload["bytesDone"], 3 * kSize) << progress[before].payload.dump();
  EXPECT_EQ(progress.back().payload["bytesDone"], 3 * kSize) << progress.back().payload.dump();
}

// A cancel while a file is copied lets that copy finish: the page hears at
// once that the run waits for it, and the copy counts, with its bytes.
TEST(CopyPhase, ACancelSaysWhichCopiesItWaitsForAndTheyCount) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  for (const char* folder : {"a", "b", "c"}) write_file(src / folder / "f.bin", sample_bytes(100000, folder[0]));
  std::stop_source stop;
  RecordingSink events;
  Settings settings;
  settings.workers = 1;  // the files one after another, in the listing's order
  int written = 0;
  // Cancelled while the second file is being copied.
  settings.after_copy_written = [&](const fs::path&) {
    if (++written == 2) stop.request_stop();
  };
  PhaseEnd end{};
  const auto tally = copy_phase(src, dst, settings, &events, &end, stop.get_token());
  EXPECT_EQ(end, PhaseEnd::Cancelled);
  std::vector<std::uint64_t> finishing;
  for (const auto& e : events.named("backup-progress"))
    if (e.payload.contains("finishing")) finishing.push_back(e.payload["finishing"].get<std::uint64_t>());
  // Told at the cancel, and again as it ends: none left.
  EXPECT_EQ(finishing, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(tally.files_copied, 2u);
  EXPECT_EQ(tally.bytes_copied, 200000u);
  EXPECT_EQ(tree(dst).size(), 2u + 1u);  // two copies and the manifest
}

// What a run killed under an older version left in a backup folder (its
// marker, half-written files) is no longer found by its name: a run leaves it
// where it is, and a restore, which the manifest does not tell to take it,
// leaves it out.
TEST(CopyPhase, LeftoversOfAnOlderKilledRunStayAndAreNeverRestored) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "sub/a.txt", "a");
  ASSERT_EQ(copy_phase(src, dst).files_copied, 1u);
  write_file(dst / ".mossgrove-tmp-run", "");
  write_file(dst / "sub/.mossgrove-tmp-Ab12Cd", "half a file");
  EXPECT_EQ(restored(dst, dir / "back"), (std::map<std::string, std::string>{{"sub/a.txt", "a"}}));

  write_file(src / "sub/a.txt", "a, again");
  copy_phase(src, dst);
  EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{MANIFEST_FILE_NAME, read_file(dst / MANIFEST_FILE_NAME)},
                                                           {".mossgrove-tmp-run", ""},
                                                           {"sub/.mossgrove-tmp-Ab12Cd", "half a file"},
                                                           {"sub/a.txt", "a, again"}}));
}

// A link inside the destination (planted where a folder of the source goes,
// or deeper) is never followed: no byte is written where it points, and the
// files below it fail.
TEST(CopyPhase, LinksPlantedInTheDestinationGetNoByteOutside) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst", outside = dir / "outside";
  write_file(src / "sub/file.txt", "sub");
  write_file(src / "deep/er/file.txt", "deep");
  write_file(src / "top.txt", "top");
  fs::create_directories(outside);
  fs::create_directories(dst / "deep");
  fs::create_directory_symlink(outside, dst / "sub");
  fs::create_directory_symlink(outside, dst / "deep/er");
  const auto tally = copy_phase(src, dst);
  EXPECT_EQ(tally.files_copied, 1u);
  EXPECT_EQ(tally.errors, 2u) << ::testing::PrintToString(tally.error_messages);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(dst / "top.txt"), "top");
}

// Stored names map one-to-one under every setting, restore maps them back
// through the manifest, and a setting change leaves no second copy behind.
TEST(CopyPhase, StoredNamesStayOneToOneAcrossSettings) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  const std::map<std::string, std::string> files = {
      {"notes", "plain notes"}, {"notes.zst", "not really zstd"}, {"key.enc", "not really encrypted"},
      {"photo.jpg", "jpeg bytes"}, {"sub/arch.zst", "user's own archive"}};
  for (const auto& [name, bytes] : files) write_file(src / name, bytes);

  const Settings settings[] = {{true, false, std::nullopt}, {false, false, std::nullopt}, {true, false, "pw"},
                               {false, false, "pw"},         {true, false, std::nullopt}};
  std::int64_t when = 1700000000;
  for (const auto& s : settings) {
    // Every file changes, so every file is written under the new setting.
    for (const auto& [name, bytes] : files) testing::set_mtime(src / name, ++when);
    const auto tally = copy_phase(src, dst, s);
    EXPECT_EQ(tally.errors, 0u) << ::testing::PrintToString(tally.error_messages);
    EXPECT_EQ(tally.files_copied, files.size());
    // One copy per source file: no older form stays beside the new one.
    std::size_t copies = 0;
    for (const auto& [name, bytes] : tree(dst)) copies += name != MANIFEST_FILE_NAME;
    EXPECT_EQ(copies, files.size()) << s.compress << s.password.has_value();
    fs::remove_all(dir / "back");
    EXPECT_EQ(restored(dst, dir / "back", s.password), files) << s.compress << s.password.has_value();
  }
}

TEST(CopyPhase, TheProgramsOwnNamesBelongOnlyToTheTop) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / MANIFEST_FILE_NAME, "user's file at the top");
  write_file(src / ".versions/old.txt", "user's folder at the top");
  write_file(src / "sub" / MANIFEST_FILE_NAME, "deeper");
  write_file(src / "sub/.versions/v.txt", "deeper folder");
  const auto tally = copy_phase(src, dst);
  EXPECT_EQ(tally.files_copied, 2u);
  EXPECT_EQ(tally.errors, 2u);
  EXPECT_TRUE(has_message(tally, (src / MANIFEST_FILE_NAME).string()));
  EXPECT_TRUE(has_message(tally, (src / ".versions/old.txt").string()));
  EXPECT_TRUE(parse_manifest(read_file(dst / MANIFEST_FILE_NAME)).has_value());
  EXPECT_EQ(restored(dst, dir / "back"),
            (std::map<std::string, std::string>{{"sub/" + std::string(MANIFEST_FILE_NAME), "deeper"},
                                                {"sub/.versions/v.txt", "deeper folder"}}));
}

TEST(CopyPhase, DestinationInsideTheSourceIsLeftOut) {
  for (const fs::path& below : {fs::path("backup"), fs::path(".") / "nested" / ".." / "backup"}) {
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "a.txt", "a");
    const fs::path dst = src / below;
    for (int run = 0; run < 3; ++run) copy_phase(src, dst);
    std::set<std::string> names;
    for (const auto& [name, bytes] : tree(dst)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", MANIFEST_FILE_NAME})) << dst;
  }
}

// A file written to while it is copied is not recorded as current: the run
// says so and the next run copies it again.
TEST(CopyPhase, FileChangingDuringItsCopyIsNotRecordedAsCurrent) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "busy.log", sample_bytes(48 << 20, 5));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = ::open((src / "busy.log").c_str(), O_WRONLY);
    for (std::int64_t t = 1800000000; !done; ++t) {
      const struct timespec times[2] = {{t, 0}, {t, 0}};
      ::futimens(fd, times);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  const auto tally = copy_phase(src, dst, Settings{true, false, std::nullopt});
  done = true;
  writer.join();
  EXPECT_TRUE(has_message(tally, "File changed while it was copied")) << ::testing::PrintToString(tally.error_messages);
  const auto entry = manifest_entry_for_file(src / "busy.log");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(unchanged_by_manifest(load_manifest(dst), "busy.log", *entry));
}

// The walk's metadata settles the change test, but a file that changed after
// the walk is recorded as it was when copied, never with the walk's figures.
TEST(CopyPhase, FileChangedAfterTheWalkIsRecordedAsCopied) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "a.txt", "first");
  write_file(src / "b.txt", "stays");
  const auto files = collect_source_files(src, ExclusionMatcher{});
  write_file(src / "a.txt", "second, longer");
  testing::set_mtime(src / "a.txt", 1800000000);
  BackupRunOptions o;
  o.job_id = "job";
  o.destination_path = dst.string();
  RecordingSink events;
  BackupRunTally tally;
  CancelHandle never;
  Destination destination = held_destination(dst);
  run_local_copy_phase(events, o, destination, never.get_token(), CopyPhaseInput{files, BackupManifest{}, true}, tally);
  EXPECT_EQ(tally.files_copied, 2u);
  EXPECT_EQ(read_file(dst / "a.txt"), "second, longer");
  const BackupManifest m = load_manifest(dst);
  EXPECT_EQ(m.at("a.txt").size, 14u);
  EXPECT_EQ(m.at("a.txt").mtime, 1800000000u);
  EXPECT_EQ(m.at("a.txt").blake3, b3sum(dst / "a.txt"));
}

// A backup with compression and versions killed at random points, then run
// to completion: every file restores whole, every version seen before is
// still there unchanged, and verification finds nothing wrong.
TEST(CopyPhase, KilledAtRandomPointsLosesNothing) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  std::mt19937 rng(1234);
  for (int i = 0; i < 60; ++i)
    write_file(src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".txt"),
               sample_bytes(1000 + rng() % 400000, i));
  const Settings settings{true, true, std::nullopt};
  ASSERT_EQ(copy_phase(src, dst, settings).errors, 0u);

  std::map<std::string, std::string> versions_seen;
  std::int64_t when = 1900000000;
  const auto change_some = [&](int round) {
    for (int k = 0; k < 8; ++k) {
      const int i = static_cast<int>(rng() % 60);
      const fs::path p = src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".txt");
      write_file(p, sample_bytes(1000 + rng() % 400000, 1000 + round * 10 + k));
      testing::set_mtime(p, ++when);
    }
  };
  // How long a run of such a change takes here, whole: the kills fall within
  // that span, so they land in the middle of runs on a fast machine and a
  // slow one alike.
  change_some(-1);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(copy_phase(src, dst, settings).errors, 0u);
  const auto span = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
  // Rounds go on until twenty kills have cut a run short: on a loaded
  // machine a child may finish before its kill lands, and that round proves
  // nothing.
  constexpr int kKills = 20;
  int interrupted = 0;
  for (int round = 0; round < 3 * kKills && interrupted < kKills; ++round) {
    for (const auto& v : list_versions(dst)) versions_seen.emplace(v, read_file(dst / VERSIONS_DIR_NAME / v));
    // Change some files, then kill a run part-way.
    change_some(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      copy_phase(src, dst, settings);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(rng()) % span));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that had already finished exited on its own; only the others
    // were cut off part-way.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++interrupted;
  }
  EXPECT_EQ(interrupted, kKills) << "only " << interrupted << " of " << 3 * kKills << " kills cut a run short";
  const auto last = copy_phase(src, dst, settings);
  EXPECT_EQ(last.errors, 0u) << ::testing::PrintToString(last.error_messages);

  EXPECT_EQ(restored(dst, dir / "back"), tree(src));
  const auto versions_now = list_versions(dst);
  const std::set<std::string> listed(versions_now.begin(), versions_now.end());
  for (const auto& [name, bytes] : versions_seen) {
    ASSERT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(read_file(dst / VERSIONS_DIR_NAME / name), bytes) << name;
  }
  const auto result = verified(dst);
  EXPECT_EQ(result.mismatched, 0u);
  EXPECT_EQ(result.missing, 0u);
  EXPECT_EQ(result.verified_ok, 60u);
}

// The pool changes the speed only: on 1, 2 and 8 workers a first run and a
// run with some files changed give the same events (leaving aside those of
// the long-file ticker, which the machine's speed sets), in the same order, the
// same tallies and error lists, and the same manifest. The tree mixes small
// and large files with files whose copy fails in a worker (a folder stands
// where the copy goes).
TEST(CopyPhase, WorkersGiveTheSameRunAsOneThread) {
  TempDir dir;
  const fs::path src = dir / "src";
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt";
    names.push_back(name);
  }
  // Every pool size starts from the same tree, times included.
  const auto original = [&](int i) {
    write_file(src / names[i], sample_bytes(i % 211 == 7 ? (12u << 20) : 64 + (i * 37) % 3000, i));
    testing::set_mtime(src / names[i], 1800000000 + i);
  };
  for (int i = 0; i < 1100; ++i) original(i);
  const std::set<int> blocked = {3, 250, 501, 777, 1099};
  const auto changes = [&](int round) {
    for (int i = 0; i < 1100; i += 13 + round) {
      write_file(src / names[i], sample_bytes(100 + i, 7000 + round + i));
      testing::set_mtime(src / names[i], 1900000000 + round);
    }
  };

  struct Run {
    std::vector<RecordingSink::Event> events;
    BackupRunTally tally;
    BackupManifest manifest;
  };
  std::vector<std::vector<Run>> runs;
  for (const std::size_t workers : {1u, 2u, 8u}) {
    const fs::path dst = dir / ("dst" + std::to_string(workers));
    for (int i : blocked) fs::create_directories(dst / names[i] / "inside");
    std::vector<Run> these;
    for (int round = 0; round < 2; ++round) {
      if (round == 1) changes(round);
      RecordingSink sink;
      Run run;
      run.tally = copy_phase(src, dst, Settings{round == 1, round == 1, std::nullopt, workers}, &sink);
      run.events = sink.on_test_thread();
      run.manifest = load_manifest(dst);
      these.push_back(std::move(run));
    }
    for (int i = 0; i < 1100; i += 14) original(i);
    runs.push_back(std::move(these));
  }

  // What one thread taking the files in listing order reports.
  const auto listing = collect_source_files(src, ExclusionMatcher{});
  std::vector<std::string> failed_paths, failed;
  for (const auto& f : listing)
    for (int i : blocked)
      if (f.key() == names[i]) failed_paths.push_back((src / names[i]).string());
  for (const auto& path : failed_paths) failed.push_back("Failed to copy " + path + ": ");
  const Run& first = runs[0][0];
  ASSERT_EQ(first.tally.error_messages.size(), failed.size());
  for (std::size_t i = 0; i < failed.size(); ++i)
    EXPECT_TRUE(first.tally.error_messages[i].starts_with(failed[i])) << first.tally.error_messages[i];
  EXPECT_EQ(first.tally.files_copied, 1100u - blocked.size());
  EXPECT_EQ(first.manifest.size(), 1100u - blocked.size());
  std::vector<std::uint64_t> progress;
  for (const auto& e : first.events)
    if (e.name == "backup-progress") progress.push_back(e.payload["current"].get<std::uint64_t>());
  // Every 500th file, the last, and each file after which another 32 MiB were
  // copied (the third and the sixth of the 12 MiB files).
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{477, 500, 903, 1000, 1100}));
  const auto errors = [](const Run& r) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : r.events)
      if (e.name == "backup-error") out.push_back(e.payload);
    return out;
  };
  ASSERT_EQ(errors(first).size(), blocked.size());
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    EXPECT_EQ(errors(first)[i]["errorType"], "file_copy");
    EXPECT_EQ(errors(first)[i]["filePath"], failed_paths[i]);
  }
  // Stored compressed, the blocked files find their place the second time.
  EXPECT_EQ(runs[0][1].tally.errors, 0u);
  EXPECT_EQ(runs[0][1].tally.files_skipped + runs[0][1].tally.files_copied, 1100u);
  EXPECT_GT(runs[0][1].tally.files_copied, 50u);

  for (std::size_t p = 1; p < runs.size(); ++p) {
    for (int round = 0; round < 2; ++round) {
      const Run& a = runs[0][round];
      const Run& b = runs[p][round];
      ASSERT_EQ(a.events.size(), b.events.size()) << p << round;
      for (std::size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_EQ(a.events[i].name, b.events[i].name) << p << round << i;
        // The error events name their own destination folder.
        // The bytes done count every copy finished or under way, which the
        // workers reach ahead of the listing: those alone differ.
        if (a.events[i].name == "backup-progress") {
          auto pa = a.events[i].payload, pb = b.events[i].payload;
          EXPECT_LE(pb["bytesDone"].get<std::uint64_t>(), pb["bytesTotal"].get<std::uint64_t>());
          pa.erase("bytesDone");
          pb.erase("bytesDone");
          EXPECT_EQ(pa, pb) << p << round;
        }
      }
      EXPECT_EQ(a.tally.files_copied, b.tally.files_copied);
      EXPECT_EQ(a.tally.files_skipped, b.tally.files_skipped);
      EXPECT_EQ(a.tally.errors, b.tally.errors);
      EXPECT_EQ(a.tally.copied_files, b.tally.copied_files) << p << round;
      ASSERT_EQ(a.tally.error_messages.size(), b.tally.error_messages.size());
      for (std::size_t i = 0; i < a.tally.error_messages.size(); ++i)
        EXPECT_EQ(a.tally.error_messages[i].substr(0, failed[i].size()),
                  b.tally.error_messages[i].substr(0, failed[i].size()));
      EXPECT_EQ(a.manifest, b.manifest) << p << round;
    }
  }
}

// A cancel while eight workers copy ends the phase as cancelled, and the
// manifest it saves names exactly the copies that were finished, each
// whole.
TEST(CopyPhase, CancelDuringAParallelRunKeepsWhatIsDone) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  for (int i = 0; i < 2000; ++i)
    write_file(src / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)), sample_bytes(2000 + i % 5000, i));

  class CancellingSink final : public EventSink {
   public:
    CancelHandle handle;
    void emit(std::string_view name, const nlohmann::ordered_json& p) override {
      if (name == "backup-progress" && p["current"] == 500) handle.request_stop();
    }
  } sink;
  BackupRunOptions o;
  o.job_id = "job";
  o.source_path = src.string();
  o.destination_path = dst.string();
  o.copy_workers = 8;
  BackupRunTally tally;
  const auto files = collect_source_files(src, ExclusionMatcher{});
  Destination destination = held_destination(dst);
  EXPECT_EQ(run_local_copy_phase(sink, o, destination, sink.handle.get_token(), CopyPhaseInput{files, {}}, tally),
            PhaseEnd::Cancelled);

  const auto manifest = load_manifest(dst);
  EXPECT_GE(manifest.size(), 500u);
  EXPECT_LT(manifest.size(), 2000u);
  std::set<std::string> listed, copies;
  for (const auto& [key, entry] : manifest) listed.insert(key);
  for (const auto& [name, bytes] : tree(dst))
    if (name != MANIFEST_FILE_NAME) copies.insert(name);
  EXPECT_EQ(listed, copies);
  const auto result = verified(dst);
  EXPECT_EQ(result.verified_ok, manifest.size());
  // The run's count is every copy it left, those the workers finished after
  // the cancel included: the record says how far it got.
  EXPECT_EQ(tally.files_copied, manifest.size());
}

// Turning compression on (or off) stores the file under another name; the
// copy in the former form is replaced all the same and must be kept as a
// version first, in the form it had, counted with the file's other versions.
TEST(CopyPhase, ReplacedCopiesOfEveryFormAreKeptAsVersions) {
  for (const bool compressed_first : {false, true}) {
    SCOPED_TRACE(compressed_first ? "compression turned off" : "compression turned on");
    TempDir dir;
    const fs::path src = dir / "src", dst = dir / "dst";
    Settings s;
    s.versioning = true;
    s.max_versions = 5;
    s.compress = compressed_first;
    const char* contents[] = {"one", "two", "three"};
    for (int round = 0; round < 3; ++round) {
      if (round == 2) s.compress = !compressed_first;
      write_file(src / "a.txt", contents[round]);
      testing::set_mtime(src / "a.txt", 1000 + round);
      const auto tally = copy_phase(src, dst, s);
      ASSERT_EQ(tally.errors, 0u) << ::testing::PrintToString(tally.error_messages);
      ASSERT_EQ(tally.files_copied, 1u);
    }
    std::multiset<std::string> kept;
    for (const std::string& v : list_versions(dst)) {
      const fs::path version = dst / VERSIONS_DIR_NAME / v;
      EXPECT_TRUE(is_version_name_of(v, "a.txt")) << v;
      EXPECT_EQ(v.ends_with(".zst"), compressed_first) << v;
      if (v.ends_with(".zst")) {
        ASSERT_TRUE(restore_transformed_file(version, dir / "plain", std::nullopt));
        kept.insert(read_file(dir / "plain"));
      } else {
        kept.insert(read_file(version));
      }
    }
    EXPECT_EQ(kept, (std::multiset<std::string>{"one", "two"}));
    // The current copy is the new form alone, and it restores.
    EXPECT_EQ(fs::exists(dst / "a.txt.zst"), !compressed_first);
    EXPECT_EQ(fs::exists(dst / "a.txt"), compressed_first);
    EXPECT_EQ(restored(dst, dir / "out"), (std::map<std::string, std::string>{{"a.txt", "three"}}));
  }
}

// A copy damaged or lost after it was written (same size, same time) is named
// by the verification, reported by a restore, and copied again by the next
// run, which would otherwise trust the manifest and the copy's look.
TEST(CopyPhase, DamagedAndMissingCopiesAreNamedReportedAndCopiedAgain) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "docs/a.txt", sample_bytes(100000, 1));
  write_file(src / "b.txt", "still here");
  write_file(src / "c.txt", "fine");
  ASSERT_EQ(copy_phase(src, dst).files_copied, 3u);
  flip_byte_keeping_time(dst / "docs/a.txt");
  fs::remove(dst / "b.txt");

  const auto found = verified(dst);
  EXPECT_EQ(found.verified_ok, 1u);
  EXPECT_EQ(found.mismatched_files, std::vector<std::string>{"docs/a.txt"});
  EXPECT_EQ(found.missing_files, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(load_manifest(dst).at("docs/a.txt").damaged);

  // A restore into an empty folder writes the damaged content and counts it
  // on its own, neither restored nor an error, naming where it now lies; the
  // missing copy is an error.
  const auto restore = restore_result(dst, dir / "restored");
  EXPECT_EQ(restore["status"], "partial_failure");
  EXPECT_EQ(restore["filesRestored"], 1);
  EXPECT_EQ(restore["errorsCount"], 1);
  EXPECT_EQ(restore["errorMessages"],
            nlohmann::ordered_json::array(
                {"Failed to restore " + (dst / "b.txt").string() + ": the copy is missing from the backup folder"}));
  EXPECT_EQ(restore["filesDamaged"], 1);
  EXPECT_EQ(restore["damagedFiles"], nlohmann::ordered_json::array({(dir / "restored" / "docs/a.txt").string()}));
  EXPECT_EQ(read_file(dir / "restored" / "docs/a.txt"), read_file(dst / "docs/a.txt"));

  const auto repair = copy_phase(src, dst);
  EXPECT_EQ(repair.errors, 0u);
  EXPECT_EQ(repair.files_copied, 2u);
  EXPECT_TRUE(read_file(dst / "docs/a.txt") == sample_bytes(100000, 1));
  EXPECT_EQ(read_file(dst / "b.txt"), "still here");
  EXPECT_FALSE(load_manifest(dst).at("docs/a.txt").damaged);
  const auto again = verified(dst);
  EXPECT_EQ(again.verified_ok, 3u);
  EXPECT_EQ(again.mismatched + again.missing, 0u);
}

// With "verify after backup" the run reads back what it wrote; a copy
// damaged between the write and the read-back is an error of the run that
// names the file, and the next run copies it again.
TEST(CopyPhase, VerifyAfterBackupFindsACopyDamagedAfterItWasWritten) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "a.txt", sample_bytes(50000, 2));
  write_file(src / "b.txt", "untouched");
  Settings s;
  s.verify = true;
  s.before_read_back = [](const fs::path& copy) {
    if (copy.filename() == "a.txt") flip_byte_keeping_time(copy);
  };
  const auto tally = copy_phase(src, dst, s);
  EXPECT_EQ(tally.files_copied, 2u);
  ASSERT_EQ(tally.errors, 1u);
  EXPECT_TRUE(tally.error_messages[0].starts_with("Failed to copy " + (src / "a.txt").string() + ": ")) << tally.error_messages[0];
  EXPECT_TRUE(load_manifest(dst).at("a.txt").damaged);

  s.before_read_back = nullptr;
  const auto next = copy_phase(src, dst, s);
  EXPECT_EQ(next.errors, 0u);
  EXPECT_EQ(next.files_copied, 1u);
  EXPECT_TRUE(read_file(dst / "a.txt") == sample_bytes(50000, 2));

  // Off, nothing is read back.
  Settings off;
  off.before_read_back = [](const fs::path&) { ADD_FAILURE() << "read back with the setting off"; };
  write_file(src / "b.txt", "changed");
  EXPECT_EQ(copy_phase(src, dst, off).errors, 0u);
}

// Names that differ only in bytes that are not UTF-8 are separate files
// everywhere: their own manifest entries, their own versions (named by their
// raw bytes), verification, and a restore that gives each its own bytes back,
// also for a plain file whose raw name ends in ".zst".
TEST(CopyPhase, NamesThatAreNotUtf8KeepTheirOwnEntriesVersionsAndRestore) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  const std::string names[] = {"r\xe9sum\xe9.txt", "r\xe8sum\xe9.txt", "r\xe9sum\xe8.txt", "old\xff.zst"};
  Settings s;
  s.versioning = true;
  s.max_versions = 2;
  for (int round = 1; round <= 3; ++round) {
    for (const auto& name : names) {
      write_file(src / name, name + " v" + std::to_string(round));
      testing::set_mtime(src / name, 1000 * round);
    }
    const auto tally = copy_phase(src, dst, s);
    ASSERT_EQ(tally.errors, 0u) << ::testing::PrintToString(tally.error_messages);
    ASSERT_EQ(tally.files_copied, 4u);
    for (const auto& shown : tally.copied_files) EXPECT_TRUE(is_valid_utf8(shown)) << shown;
  }
  EXPECT_EQ(load_manifest(dst).size(), 4u);
  const auto check = verified(dst);
  EXPECT_EQ(check.verified_ok, 4u);
  EXPECT_EQ(check.mismatched + check.missing, 0u);
  for (const auto& name : names) {
    auto versions = versions_with_prefix(dst / VERSIONS_DIR_NAME, name);
    ASSERT_TRUE(versions);
    std::vector<std::string> kept;
    for (const auto& v : *versions) kept.push_back(read_file(v));
    EXPECT_EQ(kept, (std::vector<std::string>{name + " v1", name + " v2"}));
  }
  std::map<std::string, std::string> expected;
  for (const auto& name : names) expected[name] = name + " v3";
  EXPECT_EQ(restored(dst, dir / "out"), expected);
}

// A sparse file's holes stay holes in the backup and in the restore.
TEST(CopyPhase, SparseFilesKeepTheirHoles) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  fs::create_directories(src);
  static constexpr off_t kLength = off_t{64} << 20;
  {
    UniqueFd fd(::open((src / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kLength), 0);
    ASSERT_EQ(::pwrite(fd.get(), "middle", 6, kLength / 2), 6);
    ASSERT_EQ(::pwrite(fd.get(), "start", 5, 0), 5);
  }
  const auto blocks = [&](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kLength);
    return st.st_blocks;
  };
  const auto source_blocks = blocks(src / "disk.img");
  ASSERT_LT(source_blocks * 512, kLength / 16) << "this file system does not keep holes";
  ASSERT_EQ(copy_phase(src, dst).files_copied, 1u);
  EXPECT_LE(blocks(dst / "disk.img"), source_blocks + 64);
  EXPECT_EQ(b3sum(dst / "disk.img"), b3sum(src / "disk.img"));
  EXPECT_EQ(verified(dst).verified_ok, 1u);

  const auto restore = restore_result(dst, dir / "out");
  EXPECT_EQ(restore["status"], "success");
  EXPECT_LE(blocks(dir / "out" / "disk.img"), source_blocks + 64);
  EXPECT_EQ(b3sum(dir / "out" / "disk.img"), b3sum(src / "disk.img"));
}

// A sparse file stored compressed comes back sparse: its runs of zeros
// become holes again, so a 2 GiB file with 4 KiB of data restores into a
// 300 MB disk.
TEST(CopyPhase, SparseFileStoredCompressedRestoresSparse) {
  TempDir dir;
  TmpfsMount disk(dir / "disk", "300m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  const fs::path src = dir / "src", dst = dir / "dst";
  fs::create_directories(src);
  static constexpr off_t kLength = off_t{2} << 30;
  const std::string data = sample_bytes(4096, 7);
  {
    UniqueFd fd(::open((src / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kLength), 0);
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), kLength / 3), static_cast<ssize_t>(data.size()));
  }
  Settings compressed;
  compressed.compress = true;
  ASSERT_EQ(copy_phase(src, dst, compressed).files_copied, 1u);
  ASSERT_TRUE(fs::exists(dst / "disk.img.zst"));

  const auto result = restore_result(dst, disk.path() / "out");
  EXPECT_EQ(result["status"], "success") << result.dump();
  const fs::path back = disk.path() / "out" / "disk.img";
  struct stat st{};
  ASSERT_EQ(::stat(back.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLength);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
  const auto restored_hash = hash_file_blake3(back), source_hash = hash_file_blake3(src / "disk.img");
  ASSERT_TRUE(restored_hash && source_hash);
  EXPECT_EQ(*restored_hash, *source_hash);
}

// Folders keep their permission bits and times through a backup and a
// restore: a private folder stays private in the backup and when restored,
// and the restored tree's folders match the source's.
// A run that finds nothing changed opens no folder of the backup and changes
// none (their change times stay); a source folder whose bits or time changed
// since gives them to its backup folder on the next run, and only that one
// is written.
// Alike whether the phase looks at the source folders itself or is given what
// the run's walk read of them.
TEST(CopyPhase, AnUnchangedRunLeavesTheBackupFoldersAloneAndAFoldersNewBitsReachTheBackup) {
  for (const bool walked : {false, true}) {
    SCOPED_TRACE(walked ? "stamps of the walk" : "stamps looked at");
    TempDir dir;
    const fs::path src = dir / "src", dst = dir / "dst";
    Settings as_run;
    as_run.walked = walked;
    write_file(src / "a" / "x.txt", "x");
    write_file(src / "a" / "b" / "y.txt", "y");
    write_file(src / "c" / "z.txt", "z");
    const std::vector<std::string> folders = {"a", "a/b", "c"};
    std::int64_t t = 1'600'000'000;
    for (const auto& folder : folders) {
      ASSERT_EQ(::chmod((src / folder).c_str(), 0755), 0);
      testing::set_mtime(src / folder, t += 1000);
    }
    ASSERT_EQ(copy_phase(src, dst, as_run).files_copied, 3u);

    const auto changed_at = [&](const std::string& folder) {
      struct stat st{};
      EXPECT_EQ(::lstat((dst / folder).c_str(), &st), 0) << folder;
      return std::pair{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    };
    std::map<std::string, std::pair<std::int64_t, long>> before;
    for (const auto& folder : folders) before[folder] = changed_at(folder);
    // Every opening of a backup folder, and every change in it, is seen.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& folder : folders)
      ASSERT_GE(::inotify_add_watch(watch, (dst / folder).c_str(), IN_ALL_EVENTS), 0) << folder;
    const auto events_seen = [&] {
      alignas(inotify_event) char buf[8192];
      std::vector<std::string> seen;
      for (;;) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          seen.push_back(std::to_string(e->mask) + (e->len ? std::string(" ") + e->name : std::string()));
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      return seen;
    };

    for (const std::size_t workers : {1u, 4u}) {
      Settings settings = as_run;
      settings.workers = workers;
      const auto tally = copy_phase(src, dst, settings);
      EXPECT_EQ(tally.files_copied, 0u);
      EXPECT_EQ(tally.files_skipped, 3u);
      EXPECT_EQ(events_seen(), std::vector<std::string>{}) << workers << " workers";
      for (const auto& folder : folders) EXPECT_EQ(changed_at(folder), before[folder]) << folder;
    }

    // New bits for one folder, a new time for another.
    ASSERT_EQ(::chmod((src / "a" / "b").c_str(), 0705), 0);
    testing::set_mtime(src / "c", t += 1000);
    EXPECT_EQ(copy_phase(src, dst, as_run).files_copied, 0u);
    struct stat st{};
    ASSERT_EQ(::lstat((dst / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0705u);
    ASSERT_EQ(::lstat((dst / "c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, t);
    EXPECT_EQ(changed_at("a"), before["a"]);
    ::close(watch);
  }
}

TEST(CopyPhase, FoldersKeepTheirBitsAndTimesThroughBackupAndRestore) {
  TempDir dir;
  const fs::path src = dir / "src", dst = dir / "dst", out = dir / "out";
  write_file(src / "private" / "letter.txt", "dear");
  write_file(src / "private" / "deeper" / "note.txt", "note");
  write_file(src / "shared" / "readme.txt", "hi");
  write_file(src / "top.txt", "top");
  ::chmod((src / "private" / "letter.txt").c_str(), 0644);
  const std::map<std::string, mode_t> modes = {{"", 0750}, {"private", 0700}, {"private/deeper", 0710},
                                               {"shared", 0755}};
  const auto stamp_source = [&] {
    std::int64_t t = 1'600'000'000;
    for (const auto& [folder, mode] : modes) {
      ASSERT_EQ(::chmod((src / folder).c_str(), mode), 0);
      testing::set_mtime(src / folder, t += 1000);
    }
  };
  stamp_source();
  const auto folder_of = [](const fs::path& root, const std::string& folder) {
    struct stat st{};
    EXPECT_EQ(::lstat((root / folder).c_str(), &st), 0) << folder;
    return std::pair{st.st_mode & 07777, st.st_mtim.tv_sec};
  };
  const auto expect_like_source = [&](const fs::path& root, const std::string& where) {
    for (const auto& [folder, mode] : modes)
      EXPECT_EQ(folder_of(root, folder), folder_of(src, folder)) << where << " " << folder;
  };

  ::umask(022);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    Settings settings;
    settings.compress = compress;
    fs::remove_all(dst);
    fs::remove_all(out);
    ASSERT_EQ(copy_phase(src, dst, settings).files_copied, 4u);
    expect_like_source(dst, "backup");
    // A second run that changes a file keeps them too.
    write_file(src / "private" / "letter.txt", compress ? "dearest" : "dearer");
    stamp_source();
    ASSERT_EQ(copy_phase(src, dst, settings).files_copied, 1u);
    expect_like_source(dst, "backup after a change");

    ASSERT_EQ(restored(dst, out).size(), 4u);
    expect_like_source(out, "restore");
    // A restore into folders that exist sets the times of those it wrote
    // into and leaves their bits as they are.
    ASSERT_EQ(::chmod((out / "shared").c_str(), 0700), 0);
    fs::remove(out / "shared" / "readme.txt");
    ASSERT_EQ(restored(dst, out).size(), 4u);
    EXPECT_EQ(folder_of(out, "shared"), std::pair(mode_t{0700}, folder_of(src, "shared").second));
    ASSERT_EQ(::chmod((out / "shared").c_str(), 0755), 0);
  }
  // As another tool that compares trees by their metadata sees it (the test
  // set installs rsync, so its absence is a failure, not a skip).
  ASSERT_EQ(::access("/usr/bin/rsync", X_OK), 0) << "rsync is missing: bash scripts/install-deps.sh --test";
  {
    const std::string cmd = "/usr/bin/rsync -ain --delete '" + src.string() + "/' '" + out.string() + "/'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listed;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listed.append(buf, n);
    ::pclose(p);
    // Lines of folders read "?d..." (files restored from compressed copies
    // carry the time of their restore and may be listed).
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.size() > 1 && line[1] == 'd') << line;
  }
}

}  // namespace mossgrove
