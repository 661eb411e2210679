#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "commands/app_state.h"
#include "engine/backup_drive.h"
#include "engine/encryption.h"
#include "fakes/data_home.h"
#include "fakes/loop_drive.h"
#include "fakes/mounts.h"
#include "fakes/recording_sink.h"
#include "fakes/tmpfs_mount.h"
#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"
#include "support/file_io.h"
#include "engine/file_writer.h"
#include "engine/job_folders.h"
#include "store/logging.h"
#include "engine/manifest.h"
#include "support/hashing.h"
#include "engine/restore.h"
#include "run/restore_events.h"

using namespace mossgrove;
using mossgrove::testing::read_file;
using mossgrove::testing::sample_bytes;
using mossgrove::testing::RecordingSink;
using mossgrove::testing::TempDir;
using mossgrove::testing::set_mtime;
using mossgrove::testing::tree;
using mossgrove::testing::write_file;
namespace fs = std::filesystem;

namespace {

BackupJob job_for(const fs::path& source, std::optional<fs::path> backup) {
  BackupJob job;
  job.id = "3f0c7e2a-8d1b-4c55-9a0e-2b6f1d9c4e77";
  job.name = "Documents";
  job.source_path = source.string();
  if (backup) job.destination_path = backup->string();
  return job;
}

// A restore into `target`, under `policy` where one is given.
RestoreRequest restore_into(const fs::path& target, std::optional<std::string> policy = std::nullopt) {
  RestoreRequest req;
  req.restore_to = target.string();
  req.conflict_resolution = std::move(policy);
  return req;
}

Result<RestoreEnd> restore(EventSink& sink, const BackupJob& job, RestoreRequest req = {}, std::size_t workers = 0) {
  return run_restore(sink, job, req, CancelToken{}, workers);
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and policies

TEST(RestoreNames, PolicyTextsAreExact) {
  EXPECT_EQ(conflict_resolution_from_text("overwrite_all"), ConflictResolution::OverwriteAll);
  EXPECT_EQ(conflict_resolution_from_text("keep_both"), ConflictResolution::KeepBoth);
  EXPECT_EQ(conflict_resolution_from_text("skip_newer"), ConflictResolution::SkipNewer);
  EXPECT_EQ(conflict_resolution_from_text(std::nullopt), ConflictResolution::SkipNewer);
  for (const char* t : {"Overwrite_All", "KEEP_BOTH", "newest", "", "overwrite"}) {
    const auto refused = conflict_resolution_from_text(std::string(t));
    ASSERT_FALSE(refused) << t;
    EXPECT_EQ(refused.error(), unknown_conflict_resolution_text(t));
  }
}

TEST(RestoreNames, KeepBothNameCarriesTheLocalTime) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&local));
  struct Case {
    const char* target;
    const char* expected;
  } cases[] = {
      {"/r/report.txt", "/r/report_20250314_093005.txt"},
      {"/r/README", "/r/README_20250314_093005"},
      {"/r/archive.tar.gz", "/r/archive.tar_20250314_093005.gz"},
      {"/r/.gitignore", "/r/.gitignore_20250314_093005"},
      {"plain.txt", "./plain_20250314_093005.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_both_name(c.target, now), fs::path(c.expected)) << c.target;
}

// A small tree: a file missing at the target, one unchanged since the backup,
// one edited at the target after the backup, and one older at the target.
TEST(RestorePolicies, EachPolicyOnExistingOlderAndNewerFiles) {
  struct Expect {
    const char* policy;
    std::map<std::string, std::string> files;  // stamped copies as "<name>*"
    std::uint64_t restored, skipped;
  } cases[] = {
      {"skip_newer",
       {{"missing.txt", "B missing"}, {"same.txt", "B same"}, {"edited.txt", "T edited"}, {"old.txt", "B old"}},
       2, 2},
      {"overwrite_all",
       {{"missing.txt", "B missing"}, {"same.txt", "B same"}, {"edited.txt", "B edited"}, {"old.txt", "B old"}},
       4, 0},
      // A file that already holds the backup's bytes gets no copy beside it.
      {"keep_both",
       {{"missing.txt", "B missing"},
        {"same.txt", "B same"},
        {"edited.txt", "T edited"},
        {"edited_*.txt", "B edited"},
        {"old.txt", "T old"},
        {"old_*.txt", "B old"}},
       3, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target";
    for (const char* n : {"missing.txt", "same.txt", "edited.txt", "old.txt"}) {
      write_file(backup / "sub" / n, std::string("B ") + std::string(n).substr(0, std::string(n).find('.')));
      set_mtime(backup / "sub" / n, 1'700'000'000);
    }
    // The unchanged file is what a plain backup copy leaves: same bytes and time.
    fs::create_directories(target / "sub");
    ASSERT_TRUE(copy_file_preserving(backup / "sub" / "same.txt", target / "sub" / "same.txt"));
    write_file(target / "sub" / "edited.txt", "T edited");
    set_mtime(target / "sub" / "edited.txt", 1'800'000'000);
    write_file(target / "sub" / "old.txt", "T old");
    set_mtime(target / "sub" / "old.txt", 1'600'000'000);

    RecordingSink sink;
    RestoreRequest req = restore_into(target, c.policy);
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));

    auto got = tree(target / "sub");
    std::map<std::string, std::string> normalised;
    for (auto& [name, content] : got) {
      std::string key = name;
      auto us = name.find('_');
      if (us != std::string::npos && name.find("_20") == us) key = name.substr(0, us) + "_*" + name.substr(name.rfind('.'));
      normalised[key] = content;
    }
    std::map<std::string, std::string> expected(c.files.begin(), c.files.end());
    EXPECT_EQ(normalised, expected) << c.policy;
    auto complete = sink.named("restore-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["filesRestored"], c.restored) << c.policy;
    EXPECT_EQ(complete[0].payload["filesSkipped"], c.skipped) << c.policy;
    EXPECT_EQ(complete[0].payload["status"], "success");
  }
}

// ---------------------------------------------------------------------------
// Round trips through the writer and the restore

TEST(RestoreRoundTrip, EveryStorageFormAtEverySizeComesBackBitIdentical) {
  TempDir dir;
  const std::size_t sizes[] = {0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, SINGLE_PASS_LIMIT, SINGLE_PASS_LIMIT + 1};
  std::map<std::string, std::string> originals;
  std::uint64_t seed = 1;
  for (std::size_t size : sizes) {
    std::string name = "f" + std::to_string(size) + ".dat";
    originals["deep/" + name] = sample_bytes(size, seed++);
    write_file(dir / "source" / "deep" / name, originals["deep/" + name]);
  }
  struct Mode {
    const char* name;
    bool compress, encrypt;
    const char* suffix;
  } modes[] = {
      {"plain", false, false, ""},
      {"compressed", true, false, ".zst"},
      {"encrypted", false, true, ".enc"},
      {"compressed-encrypted", true, true, ".zst.enc"},
  };
  const std::string password = "one password for all sizes";
  for (const auto& m : modes) {
    const fs::path backup = dir / (std::string("backup-") + m.name);
    for (const auto& [rel, bytes] : originals) {
      fs::create_directories((backup / rel).parent_path());
      auto r = compress_and_encrypt_file(dir / "source" / rel, backup / rel, m.compress, m.encrypt, password);
      ASSERT_TRUE(r) << m.name << " " << rel << ": " << r.error();
      EXPECT_EQ(*r, fs::path((backup / rel).string() + m.suffix));
      ASSERT_TRUE(fs::exists(*r));
      if (m.compress && !m.encrypt) {
        // The stored frame is one any zstd decoder reads.
        std::string cmd = "zstd -q -d -f '" + r->string() + "' -o '" + (dir / "zstd-out").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_TRUE(read_file(dir / "zstd-out") == bytes) << rel;
      }
    }
    EXPECT_EQ(tree(backup).size(), originals.size()) << m.name;

    RecordingSink sink;
    RestoreRequest req = restore_into(dir / (std::string("restored-") + m.name));
    req.encryption_password = password;
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
    auto complete = sink.named("restore-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["errorsCount"], 0u) << complete[0].payload.dump();
    auto restored = tree(*req.restore_to);
    ASSERT_EQ(restored.size(), originals.size()) << m.name;
    for (const auto& [rel, bytes] : originals) EXPECT_TRUE(restored[rel] == bytes) << m.name << " " << rel;
    fs::remove_all(*req.restore_to);
    fs::remove_all(backup);
  }
}

// ---------------------------------------------------------------------------
// Transforms and their failures

TEST(RestoreTransform, FailuresLeaveTheTargetAndNoPlainDataElsewhere) {
  TempDir dir, shared_tmp;
  // Any use of the system's temporary folder would land here.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", shared_tmp.path().c_str(), 1);

  write_file(dir / "src" / "report.txt", sample_bytes(200000, 3));
  fs::create_directories(dir / "b");
  auto enc = compress_and_encrypt_file(dir / "src" / "report.txt", dir / "b" / "report.txt", true, true, "right");
  ASSERT_TRUE(enc);
  write_file(dir / "b" / "junk.txt.zst", "this is not zstd data at all");
  std::string truncated = read_file(*enc);
  truncated.resize(truncated.size() - 10);
  write_file(dir / "b" / "cut.txt.zst.enc", truncated);

  struct Case {
    fs::path backup;
    std::optional<std::string> password;
    std::string error_prefix;
  } cases[] = {
      {*enc, std::nullopt, "Encryption password required for restore"},
      {*enc, "wrong", "Truncated chunk "},
      {dir / "b" / "cut.txt.zst.enc", "right", "Truncated chunk "},
      {dir / "b" / "junk.txt.zst", std::nullopt, "Decompression failed: "},
  };
  for (const auto& c : cases) {
    write_file(dir / "t" / "report.txt", "the user's own file");
    auto r = restore_transformed_file(c.backup, dir / "t" / "report.txt", c.password);
    ASSERT_FALSE(r) << c.backup;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
    EXPECT_EQ(read_file(dir / "t" / "report.txt"), "the user's own file");
    EXPECT_EQ(tree(dir / "t").size(), 1u);
  }
  ASSERT_TRUE(restore_transformed_file(*enc, dir / "t" / "report.txt", "right"));
  EXPECT_EQ(read_file(dir / "t" / "report.txt"), read_file(dir / "src" / "report.txt"));
  EXPECT_EQ(tree(dir / "t").size(), 1u);
  EXPECT_TRUE(fs::is_empty(shared_tmp.path()));

  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(RestoreTransform, StoredNamesPickTheSteps) {
  TempDir dir;
  const std::string text = sample_bytes(5000, 4);
  write_file(dir / "src" / "a.enc", text);
  write_file(dir / "src" / "photo.jpg", text);
  fs::create_directories(dir / "b");
  // a.enc.zst holds a file that was named a.enc: it is only decompressed.
  auto zst = compress_and_encrypt_file(dir / "src" / "a.enc", dir / "b" / "a.enc", true, false, std::nullopt);
  auto jpg = compress_and_encrypt_file(dir / "src" / "photo.jpg", dir / "b" / "photo.jpg", true, true, "pw");
  ASSERT_TRUE(zst && jpg);
  EXPECT_EQ(jpg->filename(), "photo.jpg.enc");
  ASSERT_TRUE(restore_transformed_file(*zst, dir / "t" / "a.enc", std::nullopt));
  ASSERT_TRUE(restore_transformed_file(*jpg, dir / "t" / "photo.jpg", "pw"));
  EXPECT_EQ(read_file(dir / "t" / "a.enc"), text);
  EXPECT_EQ(read_file(dir / "t" / "photo.jpg"), text);
}

// A few KiB on the backup drive that expand to 512 MiB must stream through.
TEST(RestoreTransform, ZstdBombDecompressesInBoundedMemory) {
  TempDir dir;
  const std::size_t expanded = 512u << 20;
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::vector<char> zeros(1 << 20, 0), out(ZSTD_CStreamOutSize());
    std::ofstream f(dir / "bomb.bin.zst", std::ios::binary);
    for (std::size_t done = 0; done < expanded; done += zeros.size()) {
      ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
      bool last = done + zeros.size() >= expanded;
      for (;;) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        std::size_t rem = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        f.write(out.data(), static_cast<std::streamsize>(o.pos));
        if (last ? rem == 0 : in.pos == in.size) break;
      }
    }
    ZSTD_freeCCtx(c);
  }
  ASSERT_LT(fs::file_size(dir / "bomb.bin.zst"), 1u << 20);

  long rss_before_kib = 0;
  {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    rss_before_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
  }
  pid_t pid = fork();
  if (pid == 0) {
    auto r = restore_transformed_file(dir / "bomb.bin.zst", dir / "t" / "bomb.bin", std::nullopt);
    _exit(r ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(dir / "t" / "bomb.bin"), expanded);
  EXPECT_LT(usage.ru_maxrss - rss_before_kib, 128 * 1024) << "peak KiB " << usage.ru_maxrss;
}

// ---------------------------------------------------------------------------
// The run

TEST(RestoreRun, ReportsTheFilesAndSkipsTheBackupsOwnFiles) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  write_file(backup / "a", "1");
  write_file(backup / "b", "22");
  write_file(backup / "c", "333");
  write_file(backup / ".backup-manifest.json", "{}");
  write_file(backup / ".mossgrove_canary", "canary");
  write_file(backup / ".versions" / "a.2024-01-01_000000", "old");
  fs::create_symlink(backup, backup / "loop");  // never followed

  RecordingSink sink;
  ASSERT_TRUE(restore(sink, job_for(dir / "source", backup)));
  // A few files: one event, for the last.
  auto progress = sink.on_test_thread("restore-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["jobId"], job_for({}, {}).id);
  EXPECT_EQ(progress[0].payload["current"], 3);
  EXPECT_EQ(progress[0].payload["total"], 3);
  EXPECT_EQ(progress[0].payload["percentage"], 100);
  EXPECT_EQ(progress[0].payload["filesRestored"], 3);
  EXPECT_EQ(progress[0].payload["bytesDone"], 6);
  EXPECT_TRUE(std::set<std::string>({"a", "b", "c"}).contains(progress[0].payload["fileName"]));
  auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["status"], "success");
  EXPECT_EQ(tree(dir / "source"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "22"}, {"c", "333"}}));
}

TEST(RestoreRun, EmptyBackupCompletesWithZeroCounts) {
  TempDir dir;
  write_file(dir / "backup" / ".backup-manifest.json", "{}");
  write_file(dir / "backup" / ".versions" / "x.2024-01-01_000000", "v");
  RecordingSink sink;
  ASSERT_TRUE(restore(sink, job_for(dir / "source", dir / "backup")));
  EXPECT_TRUE(sink.named("restore-progress").empty());
  auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload,
            (nlohmann::ordered_json{{"jobId", job_for({}, {}).id}, {"status", "success"}, {"filesRestored", 0},
                            {"filesSkipped", 0}, {"errorsCount", 0}, {"errorMessages", nlohmann::ordered_json::array()},
                            {"filesDamaged", 0}, {"damagedFiles", nlohmann::ordered_json::array()}}));
  EXPECT_TRUE(fs::is_directory(dir / "source"));
}

TEST(RestoreRun, PerFileFailuresAreCountedAndTheRestGoesOn) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  write_file(dir / "s" / "secret.txt", "secret");
  fs::create_directories(backup);
  ASSERT_TRUE(compress_and_encrypt_file(dir / "s" / "secret.txt", backup / "secret.txt", false, true, "pw"));
  write_file(backup / "plain.txt", "plain");
  // Stored names that would come back as "." and ".." must not escape.
  write_file(backup / "...zst", "x");
  write_file(backup / "deeper" / "..enc", "x");

  RecordingSink sink;
  RestoreRequest req = restore_into(dir / "out" / "target");
  ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
  auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["status"], "partial_failure");
  EXPECT_EQ(complete[0].payload["filesRestored"], 1);
  EXPECT_EQ(complete[0].payload["errorsCount"], 3);
  std::set<std::string> messages(complete[0].payload["errorMessages"].begin(), complete[0].payload["errorMessages"].end());
  EXPECT_TRUE(messages.contains("Failed to restore " + (backup / "secret.txt.enc").string() +
                                ": Encryption password required for restore"));
  EXPECT_TRUE(messages.contains("Failed to restore " + (backup / "...zst").string() +
                                ": the stored name ...zst would leave the restore folder"));
  EXPECT_EQ(sink.on_test_thread("restore-progress").size(), 1u);
  EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"target/plain.txt", "plain"}}));
}

TEST(RestoreRun, ExclusionsMeetTheStoredNames) {
  TempDir dir;
  write_file(dir / "backup" / "report.txt.zst", "z");
  write_file(dir / "backup" / "skip.tmp", "t");
  write_file(dir / "backup" / "keep.txt", "k");
  RecordingSink sink;
  auto job = job_for(dir / "source", dir / "backup");
  job.exclusion_patterns = {"*.tmp", "*.zst"};
  ASSERT_TRUE(run_restore(sink, job, {}, CancelToken{}));
  EXPECT_EQ(tree(dir / "source"), (std::map<std::string, std::string>{{"keep.txt", "k"}}));

  job.exclusion_patterns = {"ok", "[abc"};
  auto r = run_restore(sink, job, {}, CancelToken{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid exclusion pattern '[abc': unclosed character class; missing ']'");
}

TEST(RestoreRun, TheJobsPatternsSeeStoredNames) {
  TempDir dir;
  write_file(dir / "plain" / "report.txt", "");
  fs::create_directories(dir / "backup");
  ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "report.txt", dir / "backup" / "report.txt", true, false,
                                        std::nullopt));
  write_file(dir / "backup" / "notes.txt", "n");
  write_file(dir / "backup" / "node_modules" / "x.js", "x");
  auto job = job_for(dir / "source", dir / "backup");
  job.exclusion_patterns = {"*.txt", "node_modules"};
  RecordingSink sink;
  ASSERT_TRUE(run_restore(sink, job, {}, CancelToken{}));
  EXPECT_EQ(tree(dir / "source"), (std::map<std::string, std::string>{{"report.txt", ""}}));
  job.exclusion_patterns = {"[a-"};
  auto r = run_restore(sink, job, {}, CancelToken{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Invalid exclusion pattern '[a-': ", 0), 0u) << r.error();
}

TEST(RestoreRun, FailuresBeforeTheFirstFile) {
  TempDir dir;
  write_file(dir / "file", "in the way");
  fs::create_directories(dir / "backup");
  struct Case {
    BackupJob job;
    std::optional<std::string> restore_to;
    std::string error;
  } cases[] = {
      {job_for(dir / "source", std::nullopt), std::nullopt,
       "Cannot restore: no local backup destination configured for this job."},
      {job_for(dir / "source", dir / "gone"), std::nullopt,
       "Backup folder not found: " + (dir / "gone").string() + "\n\nMake sure the backup drive is connected."},
      {job_for(dir / "source", dir / "backup"), (dir / "file" / "sub").string(),
       "Could not create restore folder at:\n" + (dir / "file" / "sub").string() +
           "\n\nError: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    RestoreRequest req;
    req.restore_to = c.restore_to;
    auto r = restore(sink, c.job, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sink.events().empty());
  }
}

// ---------------------------------------------------------------------------
// Restoring on several workers

namespace {

std::string blake3_of(const std::string& bytes) {
  Blake3Stream h;
  h.update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return h.hex();
}

// A backup whose files meet every path of a restore: many files in one folder
// (several batches), files the target holds newer, older and the same, a
// damaged copy, an encrypted copy with no password given, a stored name that
// would leave the target, a folder the target blocks with a file, and names
// without a manifest record whose targets meet ("dup.txt" twice, and "clash"
// as a file and as a folder).
void write_mixed_backup(const fs::path& dir, const fs::path& backup) {
  BackupManifest manifest;
  for (int i = 0; i < 150; ++i) {
    const std::string key = "many/f" + std::to_string(i) + ".txt";
    const std::string bytes = "many " + std::to_string(i);
    write_file(backup / key, bytes);
    set_mtime(backup / key, 1'700'000'000);
    manifest[key] = ManifestEntry(bytes.size(), 1'700'000'000, i == 7 ? blake3_of("not these bytes") : blake3_of(bytes));
  }
  write_file(dir / "plain" / "a.txt", sample_bytes(3000, 1));
  fs::create_directories(backup / "docs");
  ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "a.txt", backup / "docs" / "a.txt", true, false, std::nullopt));
  manifest["docs/a.txt"] = ManifestEntry(3000, 1'700'000'000, blake3_of(read_file(backup / "docs" / "a.txt.zst")),
                                         "docs/a.txt.zst");
  ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "a.txt", backup / "secret.txt", false, true, "pw"));
  write_file(backup / "...zst", "x");
  write_file(backup / "blocked" / "x.txt", "x");
  write_file(backup / "blocked" / "y.txt", "y");
  write_file(backup / "dup.txt", "plain dup");
  set_mtime(backup / "dup.txt", 1'700'000'100);
  write_file(dir / "plain" / "dup.txt", "compressed dup");
  ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "dup.txt", backup / "dup.txt", true, false, std::nullopt));
  set_mtime(backup / "dup.txt.zst", 1'700'000'200);
  ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "dup.txt", backup / "clash", true, false, std::nullopt));
  set_mtime(backup / "clash.zst", 1'700'000'000);
  write_file(backup / "clash" / "in.txt", "in");
  ASSERT_TRUE(save_manifest(backup, manifest));
}

// What the target holds before the restore: files newer, older and the same
// as their copies, and a file where the backup has a folder.
void write_mixed_target(const fs::path& target) {
  write_file(target / "many" / "f0.txt", "target newer");
  set_mtime(target / "many" / "f0.txt", 1'800'000'000);
  write_file(target / "many" / "f1.txt", "target older");
  set_mtime(target / "many" / "f1.txt", 1'600'000'000);
  write_file(target / "many" / "f2.txt", "many 2");
  set_mtime(target / "many" / "f2.txt", 1'700'000'000);
  write_file(target / "blocked", "a file where the backup has a folder");
}

// The target's files with the time in names of copies kept beside a file
// written as "*".
std::map<std::string, std::string> normalised_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  static const std::regex stamp("_[0-9]{8}_[0-9]{6}");
  for (auto& [name, bytes] : tree(root)) out[std::regex_replace(name, stamp, "_*")] = bytes;
  return out;
}

}  // namespace

// Whatever the number of workers, a restore gives the events, counts, errors
// and files of one thread taking the files in listing order, under every
// policy.
TEST(RestoreWorkers, OneTwoAndEightWorkersGiveTheSameRestore) {
  for (const char* policy : {"skip_newer", "overwrite_all", "keep_both"}) {
    std::vector<std::string> first_events;
    std::map<std::string, std::string> first_tree;
    TempDir dir;
    const fs::path backup = dir / "backup";
    write_mixed_backup(dir.path(), backup);
    for (std::size_t workers : {1u, 2u, 8u}) {
      const fs::path target = dir / "target";
      fs::remove_all(target);
      write_mixed_target(target);
      RecordingSink sink;
      RestoreRequest req = restore_into(target, policy);
      ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req, workers));
      std::vector<std::string> events;
      // The bytes done count the copies other workers finished ahead of
      // their turn too: they differ with the workers, and only ever rise.
      std::uint64_t bytes_before = 0;
      for (const auto& e : sink.on_test_thread()) {
        auto payload = e.payload;
        if (payload.contains("bytesDone")) {
          EXPECT_GE(payload["bytesDone"].get<std::uint64_t>(), bytes_before);
          bytes_before = payload["bytesDone"].get<std::uint64_t>();
          payload.erase("bytesDone");
        }
        events.push_back(std::string(e.name) + " " + payload.dump());
      }
      const auto files = normalised_tree(target);
      const auto complete = sink.named(kRestoreCompleteEvent);
      ASSERT_EQ(complete.size(), 1u) << policy << " " << workers;
      // The failing files: the encrypted one, the escaping name and the two
      // files below the blocked folder (and, by the policy and the listing's
      // order, one of "clash" and the folder of that name); the damaged copy
      // lands where no file was, and counts on its own.
      EXPECT_GE(complete[0].payload["errorsCount"], 4) << policy << " " << workers << complete[0].payload.dump();
      EXPECT_EQ(complete[0].payload["filesDamaged"], 1) << policy << " " << workers;
      // 159 files, few bytes: one event, for the last.
      EXPECT_EQ(sink.on_test_thread(kRestoreProgressEvent).size(), 1u);
      if (workers == 1) {
        first_events = events;
        first_tree = files;
      } else {
        ASSERT_EQ(events.size(), first_events.size()) << policy << " " << workers;
        for (std::size_t i = 0; i < events.size(); ++i)
          EXPECT_EQ(events[i], first_events[i]) << policy << " " << workers << " event " << i;
        EXPECT_EQ(files, first_tree) << policy << " " << workers;
      }
    }
  }
}

// The workers hold a file or two each, whatever the number of files: a
// restore of many files runs within a small descriptor limit.
TEST(RestoreWorkers, OpenFilesStayFewWhateverTheNumberOfFiles) {
  TempDir dir;
  const fs::path backup = dir / "backup", target = dir / "target";
  for (int i = 0; i < 600; ++i) write_file(backup / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what is open now, a few the run holds throughout (the restore
    // folder, the journal and the locks) and three per worker (the stored
    // copy, the folder it lands in and the file being written).
    int open_now = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++open_now;
    }
    const rlimit limit{static_cast<rlim_t>(open_now + 32), static_cast<rlim_t>(open_now + 32)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    RecordingSink sink;
    RestoreRequest req = restore_into(target);
    if (!restore(sink, job_for(dir / "source", backup), req, 8)) ::_exit(3);
    const auto complete = sink.named(kRestoreCompleteEvent);
    if (!complete.empty() && complete[0].payload["errorsCount"] != 0)
      std::fprintf(stderr, "%s\n", complete[0].payload["errorMessages"].dump().c_str());
    ::_exit(complete.size() == 1 && complete[0].payload["errorsCount"] == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree(target).size(), 600u);
}

// Cancels from the event of the `nth` file, as cancel_restore would.
struct CancellingSink : EventSink {
  CancelHandle handle;
  std::size_t nth;
  RecordingSink recorded;
  explicit CancellingSink(std::size_t n) : nth(n) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    recorded.emit(name, payload);
    if (name == kRestoreProgressEvent && payload["current"] == nth) handle.request_stop();
  }
};

TEST(RestoreRun, CancelStopsBeforeTheNextFile) {
  TempDir dir;
  for (int i = 0; i < 1200; ++i) write_file(dir / "backup" / ("f" + std::to_string(i)), "x");
  const auto job = job_for(dir / "source", dir / "backup");
  // At the first progress event.
  CancellingSink sink(500);
  ASSERT_TRUE(run_restore(sink, job, {}, sink.handle.get_token(), 1));
  EXPECT_EQ(sink.recorded.on_test_thread("restore-progress").size(), 1u);
  EXPECT_TRUE(sink.recorded.named("restore-complete").empty());
  auto cancelled = sink.recorded.named("restore-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload, nlohmann::ordered_json(job.id));
  EXPECT_EQ(tree(dir / "source").size(), 500u);
}

// Workers stop beginning files once the cancel is seen; the files they had
// begun are finished whole, so the target holds only complete files and no
// temporary ones.
TEST(RestoreRun, CancelDuringAParallelRestoreLeavesOnlyWholeFiles) {
  TempDir dir;
  const fs::path backup = dir / "backup", target = dir / "target";
  constexpr int kFiles = 4000;
  for (int i = 0; i < kFiles; ++i)
    write_file(backup / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)),
               sample_bytes(static_cast<std::size_t>(100 + i % 5000), static_cast<std::uint64_t>(i)));
  write_file(backup / "big.bin", sample_bytes(8 << 20, 5));
  CancellingSink sink(500);
  RestoreRequest req = restore_into(target);
  ASSERT_TRUE(run_restore(sink, job_for(dir / "source", backup), req, sink.handle.get_token(), 8));

  ASSERT_EQ(sink.recorded.named("restore-cancelled").size(), 1u);
  EXPECT_TRUE(sink.recorded.named("restore-complete").empty());
  const auto progress = sink.recorded.named("restore-progress");
  EXPECT_GE(progress.size(), 1u);
  const auto restored = tree(target);
  EXPECT_LT(restored.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, bytes] : restored) {
    EXPECT_FALSE(is_temp_file_name(fs::path(name).filename().native())) << name;
    EXPECT_TRUE(bytes == read_file(backup / name)) << name;
  }
}

// The bytes a restore shows done are those of every copy, finished or under
// way, not of the files reported so far nor of the one file an event names:
// two copies held whole before their renames, on two workers, show both
// their sizes in the events sent meanwhile, and the last event shows all.
TEST(RestoreRun, BytesDoneCountsTheCopiesUnderWay) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  constexpr std::uint64_t kA = 3 << 20, kB = 1 << 20;
  write_file(backup / "d1" / "a", sample_bytes(kA, 1));
  write_file(backup / "d2" / "b", sample_bytes(kB, 2));
  struct HoldingSink : EventSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::ordered_json> progress;
    int held = 0;
    bool both_shown = false;
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
      if (name != kRestoreProgressEvent) return;
      std::lock_guard lock(mutex);
      progress.push_back(payload);
      if (held == 2 && payload["bytesDone"] == kA + kB) both_shown = true;
      changed.notify_all();
    }
  } sink;
  RestoreRequest req = restore_into(dir / "target");
  req.before_rename = [&] {
    std::unique_lock lock(sink.mutex);
    ++sink.held;
    // Until an event shows both copies (or long past when one would have).
    sink.changed.wait_for(lock, std::chrono::seconds(20), [&] { return sink.both_shown; });
  };
  ASSERT_TRUE(run_restore(sink, job_for(dir / "source", backup), req, CancelToken{}, 2));
  std::lock_guard lock(sink.mutex);
  EXPECT_TRUE(sink.both_shown);
  ASSERT_FALSE(sink.progress.empty());
  for (const auto& event : sink.progress) {
    if (event["current"] == 0) {
      EXPECT_EQ(event["fileBytesDone"], event["fileBytesTotal"]) << event.dump();
    }
  }
  EXPECT_EQ(sink.progress.back()["current"], 2);
  EXPECT_EQ(sink.progress.back()["bytesDone"], kA + kB);
}

// Swaps the target's folder "sub" for a link to `outside` from the event of
// the `nth` file.
struct SwappingSink : EventSink {
  fs::path target, outside;
  std::size_t nth;
  RecordingSink recorded;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    recorded.emit(name, payload);
    if (name == kRestoreProgressEvent && payload["current"] == nth) {
      fs::rename(target / "sub", target / "sub.moved");
      fs::create_directory_symlink(outside, target / "sub");
    }
  }
};

// A restore's files are on the disk when it reports complete, not merely in
// the page cache: restored onto a drive of its own (an ext4 image through a
// loop device), their bytes and names are in the image at the moment the
// complete event is sent, where the kernel would write them out half a
// minute later by itself.
TEST(RestoreRun, ItsFilesAreOnTheDiskWhenItReportsComplete) {
  struct ImageAtCompleteSink : EventSink {
    RecordingSink recorded;
    fs::path image;
    std::string seen;
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
      recorded.emit(name, payload);
      if (name == kRestoreCompleteEvent) seen = read_file(image);
    }
  };
  for (const std::size_t workers : {1u, 4u}) {
    TempDir dir;
    mossgrove::testing::DataHome home;
    mossgrove::testing::LoopDrive drive(dir / "drive.img", dir / "drive");
    if (!drive.ready()) GTEST_SKIP() << drive.why();
    const fs::path backup = dir / "backup", target = drive.path() / "restored";
    // Pieces no other file and no earlier test holds.
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(workers) + "-" +
                               std::to_string(std::time(nullptr));
    std::vector<std::string> contents, names;
    for (int i = 0; i < 6; ++i) {
      std::string bytes = "restore-flush-" + unique + "-" + std::to_string(i) + "-";
      while (bytes.size() < 8192) bytes += sample_bytes(64, static_cast<unsigned>(i * 7 + bytes.size()));
      names.push_back("restored-name-" + unique + "-" + std::to_string(i));
      write_file(backup / ("d" + std::to_string(i % 2)) / names.back(), bytes);
      contents.push_back(bytes.substr(0, 4096));
    }
    ImageAtCompleteSink sink;
    sink.image = dir / "drive.img";
    RestoreRequest req = restore_into(target);
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req, workers));
    const auto complete = sink.recorded.named(kRestoreCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    ASSERT_EQ(complete[0].payload["filesRestored"], 6);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_NE(sink.seen.find(contents[i]), std::string::npos) << "file " << i << " on " << workers << " workers";
      EXPECT_NE(sink.seen.find(names[i]), std::string::npos) << "name " << i << " on " << workers << " workers";
    }
  }
}

// A folder of the target swapped for a link while the restore writes into it
// sends no byte outside the target, on one worker or several.
TEST(RestoreRun, AFolderSwappedForALinkDuringTheRestoreGetsNoByteOutside) {
  for (const std::size_t workers : {1u, 4u}) {
    mossgrove::testing::DataHome home;
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target", outside = dir / "outside";
    for (int i = 0; i < 1200; ++i) write_file(backup / "sub" / ("f" + std::to_string(i)), sample_bytes(3000, i));
    fs::create_directories(outside);
    SwappingSink sink;
    sink.target = target;
    sink.outside = outside;
    sink.nth = 500;  // the first progress event
    RestoreRequest req = restore_into(target);
    ASSERT_TRUE(run_restore(sink, job_for(dir / "source", backup), req, CancelToken{}, workers));
    EXPECT_TRUE(fs::is_empty(outside)) << workers << " workers";
    const auto complete = sink.recorded.named("restore-complete");
    ASSERT_EQ(complete.size(), 1u);
    // On one worker the files after the swap are certain to come after it.
    if (workers == 1) {
      EXPECT_GT(complete[0].payload["errorsCount"], 0);
    }
  }
}

TEST(RestoreRun, ThePasswordNeverReachesTheLog) {
  TempDir dir;
  LoggingOptions options;
  options.log_dir = dir / "logs";
  options.filter = "trace";
  ASSERT_TRUE(init_logging_with(options));
  const std::string password = "pw-7f3a9c-unique";
  write_file(dir / "s" / "a.txt", sample_bytes(1000, 9));
  fs::create_directories(dir / "backup");
  ASSERT_TRUE(compress_and_encrypt_file(dir / "s" / "a.txt", dir / "backup" / "a.txt", true, true, password));
  write_file(dir / "backup" / "b.txt.enc", "TORV broken");
  RecordingSink sink;
  RestoreRequest req;
  req.encryption_password = password;
  ASSERT_TRUE(restore(sink, job_for(dir / "source", dir / "backup"), req));
  reset_logging_for_tests();

  std::string logs;
  for (auto& e : fs::directory_iterator(dir / "logs")) logs += read_file(e.path());
  EXPECT_NE(logs.find("Failed to restore file"), std::string::npos);
  EXPECT_NE(logs.find("Decrypted file (single pass) to: "), std::string::npos);
  EXPECT_EQ(logs.find(password), std::string::npos);
  EXPECT_EQ(sink.named("restore-complete")[0].payload.dump().find(password), std::string::npos);
}

// Damaged backup files are errors that keep the user's file; a restore over
// a private file never loosens it; a linked folder inside the target is
// never followed out of it.
TEST(RestoreRun, DamagedFilesModesAndLinksInTheTarget) {
  TempDir dir;
  const fs::path backup = dir / "backup", target = dir / "target";
  write_file(backup / "empty.txt.zst", "");
  write_file(backup / "short.txt.enc", std::string("TORV") + '\x01' + std::string(28, '\x07'));
  write_file(backup / "private.txt", "new secret");
  write_file(backup / "linked/inside.txt", "through the link");
  ::chmod((backup / "private.txt").c_str(), 0644);
  for (const char* name : {"empty.txt", "short.txt"}) write_file(target / name, "keep me");
  write_file(target / "private.txt", "old secret");
  ::chmod((target / "private.txt").c_str(), 0600);
  write_file(dir / "outside/inside.txt", "outside");
  fs::create_directory_symlink(dir / "outside", target / "linked");

  auto job = job_for(target, backup);
  RecordingSink sink;
  RestoreRequest request;
  request.conflict_resolution = "overwrite_all";
  request.encryption_password = "pw";
  ASSERT_TRUE(run_restore(sink, job, request, CancelToken{}));
  const auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["status"], "partial_failure");
  EXPECT_EQ(complete[0].payload["errorsCount"], 3);
  const std::string messages = complete[0].payload["errorMessages"].dump();
  EXPECT_NE(messages.find("the compressed data holds no frame"), std::string::npos) << messages;
  EXPECT_NE(messages.find("too short to hold an authentication tag"), std::string::npos) << messages;
  EXPECT_NE(messages.find("is a link; restore does not follow links"), std::string::npos) << messages;
  for (const char* name : {"empty.txt", "short.txt"}) EXPECT_EQ(read_file(target / name), "keep me") << name;
  EXPECT_EQ(read_file(dir / "outside/inside.txt"), "outside");
  EXPECT_EQ(read_file(target / "private.txt"), "new secret");
  struct stat st{};
  ASSERT_EQ(::stat((target / "private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder of the backup that cannot be read hides its files from the
// restore: the restore names it and is not a success.
TEST(RestoreRun, UnreadableBackupFolderIsAnErrorWithItsPath) {
  // The restore runs as an ordinary user, who keeps the record of its
  // temporary files in a data folder of its own.
  mossgrove::testing::DataHome home;
  ASSERT_TRUE(home.let_the_unprivileged_user_write());
  TempDir dir;
  const fs::path backup = dir / "backup";
  write_file(backup / "top.txt", "top");
  write_file(backup / "locked" / "inside.txt", "inside");
  ::chmod(backup.c_str(), 0755);
  ::chmod((backup / "locked").c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  const fs::path target = dir / "target";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0777);
  RecordingSink sink;
  RestoreRequest req = restore_into(target);
  const bool ran = mossgrove::testing::run_unprivileged([&] { return static_cast<bool>(restore(sink, job_for(dir / "source", backup), req)); });
  ASSERT_TRUE(ran);
  const auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["status"], "partial_failure");
  EXPECT_EQ(complete[0].payload["filesRestored"], 1);
  EXPECT_EQ(complete[0].payload["errorsCount"], 1);
  EXPECT_EQ(complete[0].payload["errorMessages"][0],
            "Failed to read backup folder " + (backup / "locked").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(target / "top.txt"), "top");
}

// The file systems a killed restore's target is tried on: the temporary
// folder's, tmpfs, and vfat, which has no O_TMPFILE (external drives).
enum class TargetFs { TempFolder, Tmpfs, Vfat };

class KilledRestore : public ::testing::TestWithParam<TargetFs> {};

// Runs a restore of `backup` into `target` in a child process and kills it
// once a temporary file of it shows in `watched`; gives whether the kill left
// one there (the child may finish the file between the look and the kill).
bool kill_restore_while_it_writes(const fs::path& backup, const fs::path& target, const fs::path& watched) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(watched, ec);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      RecordingSink sink;
      RestoreRequest req = restore_into(target, "overwrite_all");
      (void)restore(sink, job_for(target, backup), req, 1);
      ::_exit(0);
    }
    bool seen = false, exited = false;
    int status = 0;
    while (!seen && !exited) {
      for (auto it = fs::directory_iterator(watched, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        seen = seen || is_temp_file_name(it->path().filename().native());
      ec.clear();
      exited = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!exited) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    bool left = false;
    for (auto it = fs::directory_iterator(watched, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      left = left || is_temp_file_name(it->path().filename().native());
    if (left) return true;
  }
  return false;
}

// A restore killed while it writes leaves partial files under temporary
// names. The next writer (here a restore into another folder) removes exactly
// those, as its journal names them; a later restore into the folder itself
// takes nothing else: not the user's file named like a temporary file, not a
// file in a folder mounted below the target.
TEST_P(KilledRestore, TheNextWriterRemovesExactlyWhatItLeft) {
  mossgrove::testing::DataHome home;
  TempDir dir;
  const fs::path backup = dir / "backup", outside = dir / "outside";
  fs::path target = dir / "target";
  std::optional<mossgrove::testing::TmpfsMount> tmpfs;
  std::optional<mossgrove::testing::VfatImage> vfat;
  if (GetParam() == TargetFs::Tmpfs) {
    tmpfs.emplace(target, "256m");
    if (!tmpfs->mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  } else if (GetParam() == TargetFs::Vfat) {
    vfat.emplace(dir / "vfat.img", target);
    if (!vfat->mounted()) GTEST_SKIP() << vfat->why_not();
  }
  write_file(backup / "sub" / "big.bin", sample_bytes(24 << 20, 3));
  write_file(backup / "small.txt", "small");
  write_file(target / "notes" / ".mossgrove-tmp-draft", "the user's draft");
  write_file(outside / ".mossgrove-tmp-data", "mounted data");
  mossgrove::testing::BindMount bind(outside, target / "mounted");
  ASSERT_TRUE(bind.mounted()) << bind.why_not();

  ASSERT_TRUE(kill_restore_while_it_writes(backup, target, target / "sub"));

  RecordingSink sink;
  RestoreRequest elsewhere = restore_into(dir / "elsewhere");
  ASSERT_TRUE(restore(sink, job_for(target, backup), elsewhere));
  for (const auto& [name, bytes] : tree(target))
    EXPECT_FALSE(is_temp_file_name(fs::path(name).filename().native())) << name;

  RestoreRequest here = restore_into(target, "overwrite_all");
  ASSERT_TRUE(restore(sink, job_for(target, backup), here));
  EXPECT_TRUE(tree(target) == (std::map<std::string, std::string>{{"mounted/.mossgrove-tmp-data", "mounted data"},
                                                                  {"notes/.mossgrove-tmp-draft", "the user's draft"},
                                                                  {"small.txt", "small"},
                                                                  {"sub/big.bin", sample_bytes(24 << 20, 3)}}));
  // No journal is left once its writers are done.
  EXPECT_TRUE(fs::is_empty(home.data() / "journals"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledRestore,
                         ::testing::Values(TargetFs::TempFolder, TargetFs::Tmpfs, TargetFs::Vfat),
                         [](const ::testing::TestParamInfo<TargetFs>& info) {
                           switch (info.param) {
                             case TargetFs::TempFolder: return "TempFolder";
                             case TargetFs::Tmpfs: return "Tmpfs";
                             case TargetFs::Vfat: return "Vfat";
                           }
                           return "";
                         });

// Two restores of different jobs into one folder: the second starts while
// the first has a temporary file in place (held just before it takes its
// name), removes what dead writers left and writes its own files; the
// first's temporary file is its own live writer's, left alone. Both
// complete with every file.
TEST(RestoreRun, TwoRestoresIntoOneFolderAtOnceBothComplete) {
  mossgrove::testing::DataHome home;
  TempDir dir;
  for (int i = 0; i < 40; ++i) {
    write_file(dir / "one" / ("a" + std::to_string(i % 4)) / ("f" + std::to_string(i)), sample_bytes(40000, i));
    write_file(dir / "two" / ("b" + std::to_string(i % 4)) / ("f" + std::to_string(i)), sample_bytes(40000, i + 100));
  }
  const auto temporary_files = [](const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().filename().string().starts_with(kTempFilePrefix)) ++n;
    return n;
  };
  for (const std::size_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const fs::path target = dir / ("target" + std::to_string(workers));
    RecordingSink first, second;
    std::promise<void> paused, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::atomic<bool> first_file = true;
    RestoreRequest first_request = restore_into(target);
    first_request.before_rename = [&] {
      if (!first_file.exchange(false)) return;
      paused.set_value();
      released.wait();
    };
    auto one = std::async(std::launch::async,
                          [&] { return restore(first, job_for(target, dir / "one"), first_request, workers); });
    const bool reached = paused.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!reached) go_on.set_value();
    ASSERT_TRUE(reached);
    EXPECT_GE(temporary_files(target), 1u);

    RestoreRequest req = restore_into(target);
    auto two = restore(second, job_for(target, dir / "two"), req, 2);
    go_on.set_value();
    ASSERT_TRUE(two) << two.error();
    ASSERT_TRUE(one.get());
    for (RecordingSink* sink : {&first, &second}) {
      const auto complete = sink->named("restore-complete");
      ASSERT_EQ(complete.size(), 1u);
      EXPECT_EQ(complete[0].payload["errorsCount"], 0) << complete[0].payload.dump();
    }
    EXPECT_EQ(tree(target).size(), 80u);
    EXPECT_EQ(temporary_files(target), 0u);
  }
}

// A copy that fails names its file once.
TEST(RestoreRun, ErrorTextsCarryOnePrefix) {
  TempDir dir;
  const fs::path backup = dir / "backup", target = dir / "target";
  write_file(backup / "a.txt", "a");
  fs::create_directories(target / "a.txt");  // a folder where the file goes
  RecordingSink sink;
  RestoreRequest req = restore_into(target, "overwrite_all");
  ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
  const auto complete = sink.named("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  ASSERT_EQ(complete[0].payload["errorsCount"], 1);
  const std::string message = complete[0].payload["errorMessages"][0];
  EXPECT_TRUE(message.starts_with("Failed to restore " + (backup / "a.txt").string() + ": ")) << message;
  EXPECT_EQ(message.find("Failed to restore", 1), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// Copies the backup cannot vouch for

namespace {

// A backup of four files made by the writer (plain and compressed), with its
// manifest: the hashes recorded are those of the stored bytes, but for the
// copies named in `damaged`, whose bytes no longer match theirs (as after a
// flipped bit the decompressor cannot see).
void write_recorded_backup(const fs::path& dir, const fs::path& backup, bool compress,
                           const std::set<std::string>& damaged = {}) {
  BackupManifest manifest;
  fs::create_directories(backup);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write_file(dir / "plain" / name, std::string(2000, name[0]));
    set_mtime(dir / "plain" / name, 1'700'000'000);
    auto stored = compress_and_encrypt_file(dir / "plain" / name, backup / name, compress, false, std::nullopt);
    ASSERT_TRUE(stored) << stored.error();
    const std::string stored_key = stored->filename().string();
    manifest[name] = ManifestEntry(2000, 1'700'000'000,
                                   blake3_of(damaged.contains(name) ? "other bytes" : read_file(*stored)),
                                   stored_key == name ? std::nullopt : std::optional<std::string>(stored_key));
  }
  ASSERT_TRUE(save_manifest(backup, manifest));
}

}  // namespace

// A copy that fails its hash never replaces a file and is never counted as
// restored; where nothing is, it is written and named as damaged. A copy the
// manifest lists and the folder lacks is named.
TEST(RestoreChecks, DamagedAndMissingCopiesUnderEveryPolicy) {
  for (const bool compress : {false, true}) {
    for (const char* policy : {"skip_newer", "overwrite_all", "keep_both"}) {
      SCOPED_TRACE(std::string(policy) + (compress ? " compressed" : " plain"));
      TempDir dir;
      const fs::path backup = dir / "backup", target = dir / "target";
      // a: damaged, its original older at the target; b: damaged, nothing at
      // the target; c: missing; d: sound.
      write_recorded_backup(dir.path(), backup, compress, {"a.txt", "b.txt"});
      const std::string suffix = compress ? ".zst" : "";
      fs::remove(backup / ("c.txt" + suffix));
      write_file(target / "a.txt", "the good original");
      set_mtime(target / "a.txt", 1'500'000'000);

      RecordingSink sink;
      RestoreRequest req = restore_into(target, policy);
      ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
      const auto complete = sink.named(kRestoreCompleteEvent);
      ASSERT_EQ(complete.size(), 1u);
      EXPECT_EQ(complete[0].payload["status"], "partial_failure");
      EXPECT_EQ(complete[0].payload["filesRestored"], 1);
      const std::string messages = complete[0].payload["errorMessages"].dump();
      EXPECT_EQ(complete[0].payload["errorsCount"], 2) << messages;
      for (const std::string& expected :
           {"Failed to restore " + (backup / ("a.txt" + suffix)).string() + ": the backup copy is damaged",
            "Failed to restore " + (backup / ("c.txt" + suffix)).string() +
                ": the copy is missing from the backup folder"})
        EXPECT_NE(messages.find(expected), std::string::npos) << expected << "\n" << messages;
      // The damaged copy written where nothing was counts on its own, by
      // where it now lies.
      EXPECT_EQ(complete[0].payload["filesDamaged"], 1);
      EXPECT_EQ(complete[0].payload["damagedFiles"], nlohmann::ordered_json::array({(target / "b.txt").string()}));
      EXPECT_EQ(read_file(target / "a.txt"), "the good original");
      EXPECT_TRUE(fs::exists(target / "b.txt"));
      EXPECT_EQ(read_file(target / "d.txt"), std::string(2000, 'd'));
      // Nothing else: no copy beside the original, no temporary file.
      std::set<std::string> names;
      for (const auto& [name, bytes] : tree(target)) names.insert(name);
      EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "d.txt"}));
    }
  }
}

// "Keep both" keeps no copy of a file that already holds the backup's bytes,
// whatever the stored form; a file that differs gets its copy beside it.
TEST(RestoreChecks, KeepBothLeavesAFileThatEqualsTheBackupAlone) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target";
    write_recorded_backup(dir.path(), backup, compress);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(target / name, std::string(2000, name[0]));
    write_file(target / "d.txt", std::string(2000, 'x'));
    RecordingSink sink;
    RestoreRequest req = restore_into(target, "keep_both");
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
    const auto complete = sink.named(kRestoreCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["status"], "success");
    EXPECT_EQ(complete[0].payload["filesRestored"], 1);
    EXPECT_EQ(complete[0].payload["filesSkipped"], 3);
    const auto files = normalised_tree(target);
    EXPECT_EQ(files.size(), 5u);
    EXPECT_EQ(files.at("d.txt"), std::string(2000, 'x'));
    EXPECT_EQ(files.at("d_*.txt"), std::string(2000, 'd'));
  }
}

// Two stored names that restore to one file, in a backup without a manifest
// to tell them apart: the first listed is restored, the second is an error
// naming both, under every policy.
TEST(RestoreChecks, TwoStoredNamesForOneFileAreAnErrorNamingBoth) {
  for (const char* policy : {"skip_newer", "overwrite_all", "keep_both"}) {
    SCOPED_TRACE(policy);
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target";
    write_file(backup / "x", "plain x");
    write_file(dir / "plain" / "x", "compressed x");
    ASSERT_TRUE(compress_and_encrypt_file(dir / "plain" / "x", backup / "x", true, false, std::nullopt));
    RecordingSink sink;
    RestoreRequest req = restore_into(target, policy);
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req, 1));
    // Which one is first is the folder's listing order: the one restored.
    const bool plain_first = read_file(target / "x") == "plain x";
    const std::string first = plain_first ? "x" : "x.zst", second = plain_first ? "x.zst" : "x";
    const auto complete = sink.named(kRestoreCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["filesRestored"], 1);
    ASSERT_EQ(complete[0].payload["errorsCount"], 1);
    const std::string message = complete[0].payload["errorMessages"][0];
    EXPECT_TRUE(message.starts_with("Failed to restore " + (backup / second).string() + ": " +
                                    (backup / first).string() + " restores to the same file x"))
        << message;
    EXPECT_EQ(tree(target).size(), 1u);
  }
}

// A manifest that is there but cannot be read (stray bytes after it, a value
// of the wrong type) checks no copy: an existing file is never replaced by
// one, an empty place gets its copy, and the end names the manifest as an
// error, never a plain success.
TEST(RestoreChecks, AManifestThatCannotBeReadReplacesNoFile) {
  const std::map<std::string, std::function<void(const fs::path&)>> damages = {
      {"stray bytes", [](const fs::path& m) { write_file(m, read_file(m) + std::string(100, 'z')); }},
      {"a wrong type", [](const fs::path& m) { write_file(m, R"({"a.txt":{"size":"big","mtime":1}})"); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target";
    write_recorded_backup(dir.path(), backup, false);
    const fs::path manifest = backup / MANIFEST_FILE_NAME;
    damage(manifest);
    write_file(target / "a.txt", "the good original");
    RecordingSink sink;
    RestoreRequest req = restore_into(target, "overwrite_all");
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), req));
    const auto complete = sink.named(kRestoreCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    const auto& payload = complete[0].payload;
    EXPECT_EQ(payload["status"], "partial_failure");
    EXPECT_EQ(payload["filesRestored"], 3);
    ASSERT_EQ(payload["errorsCount"], 2) << payload.dump();
    const std::string first = payload["errorMessages"][0];
    EXPECT_TRUE(first.starts_with("The backup's manifest " + manifest.string() + " could not be read (")) << first;
    EXPECT_NE(first.find("no existing file was replaced"), std::string::npos) << first;
    const std::string second = payload["errorMessages"][1];
    EXPECT_TRUE(second.starts_with("Failed to restore " + (backup / "a.txt").string() + ": the copy cannot be checked"))
        << second;
    EXPECT_EQ(read_file(target / "a.txt"), "the good original");
    for (const char* name : {"b.txt", "c.txt", "d.txt"})
      EXPECT_EQ(read_file(target / name), std::string(2000, name[0])) << name;
  }
}

// A restore makes the folder checks of a backup: a job whose destination is
// its source or holds it restores nothing (its copies would land over its
// files), and nothing is restored into the backup folder, a folder inside it
// or one holding it. An unknown conflict policy is refused by name.
TEST(RestoreRun, RefusedFoldersAndPoliciesWriteNothing) {
  TempDir dir;
  const fs::path top = dir / "top";
  write_file(top / "docs/g.txt", "the source's own");
  write_file(top / "docs/docs/g.txt", "a subfolder's file");
  write_file(top / "a.txt.zst", "a copy");
  fs::create_directories(top / ".versions");
  const auto before = tree(dir.path());
  struct Case {
    std::string name;
    BackupJob job;
    std::optional<std::string> restore_to;
    std::string policy;
    std::string refusal;
  } cases[] = {
      {"destination holds the source", job_for(top / "docs", top), std::nullopt, "overwrite_all",
       destination_holds_source_text(top.string(), (top / "docs").string())},
      {"destination is the source", job_for(top, top), std::nullopt, "overwrite_all", kSameFolderText},
      {"into the backup folder", job_for(dir / "elsewhere", top), top.string(), "overwrite_all",
       restore_into_backup_text(top.string(), top.string())},
      {"into its versions", job_for(dir / "elsewhere", top), (top / ".versions").string(), "keep_both",
       restore_into_backup_text((top / ".versions").string(), top.string())},
      {"into a folder holding it", job_for(dir / "elsewhere", top), dir.path().string(), "skip_newer",
       restore_into_backup_text(dir.path().string(), top.string())},
      {"an unknown policy", job_for(dir / "elsewhere", top), (dir / "out").string(), "explode",
       unknown_conflict_resolution_text("explode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    RestoreRequest req;
    req.restore_to = c.restore_to;
    req.conflict_resolution = c.policy;
    const auto refused = restore(sink, c.job, req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(tree(dir.path()), before);
  }
  EXPECT_NE(unknown_conflict_resolution_text("explode").find("\"skip_newer\", \"overwrite_all\" or \"keep_both\""),
            std::string::npos);
}

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A backup of plain copies whose manifest records `modes` for its files (each
// holding its own name) and whose folder record holds `folders`.
void write_backup_with_bits(const fs::path& backup, const std::map<std::string, std::uint32_t>& modes,
                            const std::map<std::string, std::uint32_t>& folders) {
  BackupManifest manifest;
  for (const auto& [name, mode] : modes) {
    write_file(backup / name, name);
    ::chmod((backup / name).c_str(), 0644);
    ManifestEntry entry(name.size(), 1'700'000'000, blake3_of(name), std::nullopt);
    entry.mode = mode;
    manifest[name] = entry;
  }
  ASSERT_TRUE(save_manifest(backup, manifest));
  FolderRecord record;
  for (const auto& [folder, mode] : folders) record[folder] = FolderRecordEntry{mode, 1'700'000'000, 0};
  ASSERT_TRUE(save_folder_record(backup, record));
}

}  // namespace

// The bits a backup recorded come back within 0777, whatever the records on
// the drive were edited to: no set-uid, set-gid or sticky bit on a file or a
// folder. Over an existing file the recorded bits are given, not the old
// file's.
TEST(RestoreRecords, RecordedBitsComeBackWithoutSetIdOrStickyBits) {
  TempDir dir;
  const fs::path backup = dir / "backup", target = dir / "target";
  const std::map<std::string, std::uint32_t> files = {
      {"suid", 04755}, {"both", 06777}, {"all", 07777}, {"shared/f", 0640}, {"tmp/f", 0600},
      {"private/f", 0600}, {"script", 0755}};
  write_backup_with_bits(backup, files, {{"shared", 02777}, {"tmp", 01777}, {"private", 0700}});
  write_file(target / "script", "old");
  ::chmod((target / "script").c_str(), 0644);

  RecordingSink sink;
  ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), restore_into(target, "overwrite_all")));
  const auto complete = sink.named(kRestoreCompleteEvent);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["status"], "success") << complete[0].payload.dump();
  const std::map<std::string, mode_t> expected = {{"suid", 0755},   {"both", 0777},      {"all", 0777},
                                                  {"shared", 0777}, {"tmp", 0777},       {"private", 0700},
                                                  {"shared/f", 0640}, {"private/f", 0600}, {"script", 0755}};
  for (const auto& [name, mode] : expected) EXPECT_EQ(mode_of(target / name), mode) << name;
  EXPECT_EQ(read_file(target / "script"), "script");
}

// A folder record that is there but cannot be read makes the restore say so
// (the files still come back); folders it would have given bits get what a
// new folder gets where the drive keeps no bits. A backup without the record
// (made before it existed) is no error.
TEST(RestoreRecords, AFolderRecordThatCannotBeReadIsNamedInTheResult) {
  const mode_t fresh_folder = 0777 & ~current_umask() & ~S_IWOTH;
  struct Case {
    const char* what;
    std::optional<std::string> record;  // none: no record at all
    bool named;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"cut short", R"({"private":{"mode":448,"mt)", true},
      {"a wrong type", R"({"private":{"mode":"rwx","mtime":1}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path backup = dir / "backup", target = dir / "target";
    write_backup_with_bits(backup, {{"private/f", 0600}}, {{"private", 0700}});
    const fs::path record = backup / FOLDER_RECORD_FILE_NAME;
    if (c.record) write_file(record, *c.record);
    else fs::remove(record);
    // As a drive that keeps no bits shows it.
    ::chmod((backup / "private").c_str(), 0777);

    RecordingSink sink;
    ASSERT_TRUE(restore(sink, job_for(dir / "source", backup), restore_into(target)));
    const auto complete = sink.named(kRestoreCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    const auto& payload = complete[0].payload;
    EXPECT_EQ(payload["filesRestored"], 1);
    EXPECT_EQ(read_file(target / "private/f"), "private/f");
    EXPECT_EQ(mode_of(target / "private"), fresh_folder);
    if (c.named) {
      EXPECT_EQ(payload["status"], "partial_failure");
      ASSERT_EQ(payload["errorsCount"], 1) << payload.dump();
      const std::string message = payload["errorMessages"][0];
      EXPECT_TRUE(message.starts_with("The backup's folder record " + record.string() + " could not be read ("))
          << message;
    } else {
      EXPECT_EQ(payload["status"], "success") << payload.dump();
    }
  }
}
