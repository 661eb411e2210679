/*
 * Builds small backups in a temporary folder, runs the verification over them and compares counts,
 * file lists, progress events and error texts with exact expected values. A typical case writes
 * files, records their b3sum or hash_file_blake3 digests in a BackupManifest, saves that manifest,
 * then damages or removes files so the stored digests no longer fit. The order matters: a digest
 * taken after the damage would match it. Events are gathered by sinks, and two of those also fire
 * the cancel from inside emit, so the stop lands at a known entry.
 */
#include "engine/verification.h"
#include "run/verification_events.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/recording_sink.h"
#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"
#include "engine/manifest.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::RecordingSink;
using mossgrove::testing::TempDir;
using mossgrove::testing::b3sum;
using mossgrove::testing::write_file;

namespace {

// Repeatable bytes without a 256-byte period: i * 131 alone repeats every 256 bytes, and i / 7
// shifts each repeat. Byte 0 is 0, while byte 256 is 36 (256 * 131 is 0 modulo 256, plus 256 / 7).
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

Result<VerificationResult> verify(const fs::path& dest, EventSink& sink, CancelToken cancel = {}) {
  return run_verification(sink, "job-1", dest, cancel);
}

}  // namespace

TEST(HashFileBlake3, AgreesWithTheReferenceTool) {
  TempDir tmp;
  // 1024 and 1025 lie on both sides of BLAKE3's 1024-byte chunk, where hashing goes from one chunk
  // to a tree. The last size is no multiple of a power-of-two buffer, so it ends in a short read.
  for (std::size_t size : {0u, 1u, 1024u, 1025u, 256u * 1024u, 1024u * 1024u + 3u}) {
    const auto f = tmp / ("f" + std::to_string(size));
    write_file(f, pattern_bytes(size));
    auto h = hash_file_blake3(f);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(*h, b3sum(f)) << size;
  }
  auto missing = hash_file_blake3(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file " + (tmp / "nope").string() +
                                 ": No such file or directory (os error 2)");
  // On Linux a folder can be opened read-only and fails only when read, hence "read" in this
  // message and "open" in the one for the missing path.
  auto folder = hash_file_blake3(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read file " + tmp.path().string() + ": Is a directory (os error 21)");
}

TEST(Verification, FindsChangedMissingAndOddEntries) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  BackupManifest m;
  // The digest is taken from the file as first written, so later writes to the same path leave the
  // manifest describing the old content.
  auto add = [&](const std::string& key, const std::string& content) {
    write_file(dest / key, content);
    m[key] = {content.size(), 1, b3sum(dest / key)};
  };
  add("ok.txt", "fine");
  add("dir/ok2.bin", pattern_bytes(300000));
  add("changed.txt", "abcdef");
  add("same_size.txt", "123456");
  add("gone.txt", "bye");
  add("folder_now", "x");
  write_file(tmp / "outside.txt", "secret");
  write_file(dest / "changed.txt", "abcdeF");         // one byte differs
  write_file(dest / "same_size.txt", "654321");       // same size, other content
  fs::remove(dest / "gone.txt");
  fs::remove(dest / "folder_now");
  fs::create_directory(dest / "folder_now");
  // Absent on disk but also without a hash: it counts as skipped, and missing stays at 1 for
  // gone.txt alone.
  m["no_hash_and_absent.txt"] = {1, 1, std::nullopt};
  m["upper.txt"] = {4, 1, std::nullopt};
  write_file(dest / "upper.txt", "case");
  // The content is intact and only the digest's letter case differs. The entry still lands among
  // the mismatches, so digests are compared case-sensitively.
  std::string upper = b3sum(dest / "upper.txt");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m["upper.txt"] = {4, 1, upper};
  // Keys that lead out of the backup are never opened, even with the right hash.
  m["../outside.txt"] = {6, 1, b3sum(tmp / "outside.txt")};
  // Joining an absolute path to dest with the path operator yields the absolute path itself, so
  // this key leads outside without any "..".
  m[(tmp / "outside.txt").string()] = {6, 1, b3sum(tmp / "outside.txt")};
  save_manifest(dest, m);

  RecordingSink sink;
  auto r = verify(dest, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, m.size());
  EXPECT_EQ(r->verified_ok, 2u);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(r->missing, 1u);
  // The six are changed.txt, same_size.txt, folder_now, upper.txt and the two keys leading
  // outside. With 2 ok, 1 skipped and 1 missing they make up the 10 entries.
  EXPECT_EQ(r->mismatched, 6u);
  EXPECT_EQ(r->total, r->verified_ok + r->mismatched + r->missing + r->skipped);
  EXPECT_EQ(r->missing_files, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(std::set<std::string>(r->mismatched_files.begin(), r->mismatched_files.end()),
            (std::set<std::string>{"changed.txt", "same_size.txt", "folder_now", "upper.txt", "../outside.txt",
                                   (tmp / "outside.txt").string()}));
  EXPECT_EQ(r->duration_secs, 0u);

  const auto j = to_json(*r);
  // Ten characters reach just the first digit of the total, which is 10 here. This pins "total" as
  // the first key of the output.
  EXPECT_EQ(j.dump().substr(0, 10), "{\"total\":1");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "verifiedOk", "mismatched", "missing", "skipped",
                                             "mismatchedFiles", "missingFiles", "durationSecs", "incomplete"}));
  EXPECT_EQ(j["incomplete"], false);
}

TEST(Verification, ChecksTheCompressedCopyWhereTheBackupKeptOne) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  // Both copies of c.txt exist and the manifest holds the digest of the .zst one, so the entry
  // passes only if the compressed copy is preferred. The recorded size 5 fits neither file, so a
  // size difference must not fail a compressed copy.
  write_file(dest / "c.txt", "an older plain copy");
  write_file(dest / "c.txt.zst", "compressed bytes");
  write_file(dest / "d.txt.zst", "more compressed bytes");
  BackupManifest m{{"c.txt", {5, 1, b3sum(dest / "c.txt.zst")}}, {"d.txt", {5, 1, b3sum(dest / "d.txt.zst")}}};
  save_manifest(dest, m);
  NullEventSink sink;
  auto r = verify(dest, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verified_ok, 2u);

  write_file(dest / "d.txt.zst", "damaged");
  r = verify(dest, sink);
  ASSERT_TRUE(r);
  // The result names the manifest key, not the .zst file that was actually read.
  EXPECT_EQ(r->mismatched_files, std::vector<std::string>{"d.txt"});
}

TEST(Verification, ProgressEventsAreThinned) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  BackupManifest m;
  // Entries without a hash need no files on disk. They are all skipped, yet still advance the
  // progress count.
  for (int i = 0; i < 250; ++i) m["f" + std::to_string(i)] = {1, 1, std::nullopt};
  fs::create_directories(dest);
  save_manifest(dest, m);
  RecordingSink sink;
  ASSERT_TRUE(verify(dest, sink));
  const auto events = sink.named(kVerificationProgressEvent);
  ASSERT_EQ(events.size(), 4u);
  // Events come for the first entry, each hundredth and the last. Percentages are rounded down: 1
  // of 250 is 0.4 and gives 0, 100 of 250 gives 40.
  const std::pair<int, int> expected[] = {{1, 0}, {100, 40}, {200, 80}, {250, 100}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].payload["jobId"], "job-1");
    EXPECT_EQ(events[i].payload["current"], expected[i].first);
    EXPECT_EQ(events[i].payload["total"], 250);
    EXPECT_EQ(events[i].payload["percentage"], expected[i].second);
    EXPECT_TRUE(m.contains(events[i].payload["fileName"].get<std::string>()));
  }
  EXPECT_EQ(events[0].payload.begin().key(), "jobId");

  // With one entry the first is also the last, and it must be reported once, not twice.
  save_manifest(dest, {{"only", {1, 1, std::nullopt}}});
  RecordingSink one;
  ASSERT_TRUE(verify(dest, one));
  ASSERT_EQ(one.named(kVerificationProgressEvent).size(), 1u);
  EXPECT_EQ(one.named(kVerificationProgressEvent)[0].payload["percentage"], 100);
}

TEST(Verification, ManifestErrors) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  fs::create_directories(dest);
  RecordingSink sink;
  auto r = verify(dest, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Manifest file not found at " + (dest / MANIFEST_FILE_NAME).string());

  write_file(dest / MANIFEST_FILE_NAME, " {} ");
  r = verify(dest, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 0u);

  const struct {
    const char* text;
    const char* error_part;
  } bad[] = {
      {"[]", "Failed to parse manifest: "},
      {"{\"a\":{\"size\":1}}", "missing field `mtime`"},
      {"{\"a\":[1,2]}", "struct VerificationManifestEntry with 7 elements"},
      {"{\"a\":null}", "struct VerificationManifestEntry"},
      {"{\"a\":[1,2,null]} {}", "Failed to parse manifest: "},
      {"{\"a\":[1,2,\"\xff\"]}", "Failed to read manifest: stream did not contain valid UTF-8"},
  };
  for (const auto& b : bad) {
    write_file(dest / MANIFEST_FILE_NAME, b.text);
    r = verify(dest, sink);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.error_part), std::string::npos) << r.error();
  }
  // The sink is shared by the runs above, so this covers the empty manifest too: it succeeds with
  // total 0 and sends no progress.
  EXPECT_TRUE(sink.named(kVerificationProgressEvent).empty());

  // A manifest that cannot be read at all.
  fs::remove(dest / MANIFEST_FILE_NAME);
  fs::create_directory(dest / MANIFEST_FILE_NAME);
  r = verify(dest, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read manifest: Is a directory (os error 21)");
}

TEST(Verification, Cancellation) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  fs::create_directories(dest);
  save_manifest(dest, {{"a", {1, 1, std::nullopt}}, {"b", {1, 1, std::nullopt}}, {"c", {1, 1, std::nullopt}}});

  CancelHandle before;
  before.request_stop();
  RecordingSink sink;
  auto r = verify(dest, sink, before.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verification cancelled");
  // A token fired beforehand stops the run before even the event for entry 1.
  EXPECT_TRUE(sink.events().empty());

  // Fired from another thread while the run is under way: it stops before the next entry.
  class FiringSink final : public EventSink {
   public:
    CancelHandle handle;
    int seen = 0;
    void emit(std::string_view, const nlohmann::ordered_json&) override {
      ++seen;
      // The join makes sure the stop is requested before emit returns, so the run's next check
      // must see it. The thread fires a copy of the handle, which works because copies share one
      // stop state.
      std::thread([h = handle]() mutable { h.request_stop(); }).join();
    }
  } firing;
  r = verify(dest, firing, firing.handle.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verification cancelled");
  // Without the stop, three entries would give two events, for the first and the last.
  EXPECT_EQ(firing.seen, 1);
}

// Verification reads only files inside the backup, as plain files: a link
// there (to a file or a folder outside) is a mismatch, never hashed, and a
// pipe as the manifest is an error rather than a wait.
TEST(Verification, NeverLeavesTheBackupOrWaitsOnAPipe) {
  TempDir tmp;
  const fs::path dest = tmp / "dest";
  write_file(tmp / "outside/secret.txt", "outside");
  write_file(dest / "real.txt", "inside");
  fs::create_directory_symlink(tmp / "outside", dest / "linked");
  fs::create_symlink(tmp / "outside/secret.txt", dest / "file_link.txt");
  // The links get the true digest of their target, so a check that followed them would count them
  // as ok and the mismatch count would show it.
  const std::string outside_hash = b3sum(tmp / "outside/secret.txt");
  BackupManifest m;
  m["real.txt"] = {6, 1, b3sum(dest / "real.txt")};
  m["linked/secret.txt"] = {7, 1, outside_hash};
  m["file_link.txt"] = {7, 1, outside_hash};
  ASSERT_TRUE(save_manifest(dest, m));
  RecordingSink sink;
  auto r = verify(dest, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verified_ok, 1u);
  EXPECT_EQ(r->mismatched, 2u);

  fs::remove(dest / MANIFEST_FILE_NAME);
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((dest / MANIFEST_FILE_NAME).c_str(), 0600), 0);
  r = verify(dest, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read manifest: Not a regular file");
  // load_manifest meets the same pipe and gives an empty manifest where the verification gives an
  // error.
  EXPECT_TRUE(load_manifest(dest).empty());
}

// The same backup checked on 1, 2 and 8 workers gives the serial visit's
// events and results, lists in visiting order, whatever file takes longest.
TEST(Verification, WorkersChangeNothingButTheSpeed) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  BackupManifest m;
  std::map<std::string, char> kind;  // o: ok, x: mismatched, g: gone, s: no hash
  for (int i = 0; i < 450; ++i) {
    const std::string key = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    // Of each seven entries four are ok and one each is mismatched, gone and without a hash. As
    // 450 is 64 * 7 + 2, the last three kinds have 64 entries each and 258 are ok.
    const char k = "oooxgso"[i % 7];
    kind[key] = k;
    // Entry 203 is an ok one (203 % 7 is 0) of 24 MiB among files of a few hundred bytes, so with
    // several workers later entries can finish before it.
    const std::string content = i == 203 ? pattern_bytes(24 << 20) : pattern_bytes(100 + i);
    if (k != 's') write_file(dest / key, content);
    // Hashing must come before the two lines below, which spoil or delete the file. An 's' entry
    // has no file, and the conditional avoids dereferencing a failed hash.
    m[key] = {content.size(), 1, k == 's' ? std::nullopt : std::optional(*hash_file_blake3(dest / key))};
    if (k == 'x') write_file(dest / key, "changed");
    if (k == 'g') fs::remove(dest / key);
  }
  ASSERT_TRUE(save_manifest(dest, m));

  // What one thread visiting the entries in the manifest's order would give.
  auto parsed = parse_verification_manifest(mossgrove::testing::read_file(dest / MANIFEST_FILE_NAME));
  ASSERT_TRUE(parsed);
  std::vector<std::string> visit, mismatched, missing;
  // The expected order comes from the parsed manifest text, so it is the order the saved file
  // gives rather than the order of insertion above.
  for (const auto& [key, entry] : *parsed) {
    visit.push_back(key);
    if (kind[key] == 'x') mismatched.push_back(key);
    if (kind[key] == 'g') missing.push_back(key);
  }

  for (const std::size_t workers : {1u, 2u, 8u}) {
    RecordingSink sink;
    auto r = run_verification(sink, "job-1", dest, {}, workers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total, 450u);
    EXPECT_EQ(r->skipped, 64u);
    EXPECT_EQ(r->verified_ok, 450u - 64u - mismatched.size() - missing.size());
    EXPECT_EQ(r->mismatched_files, mismatched) << workers;
    EXPECT_EQ(r->missing_files, missing) << workers;
    const auto events = sink.named(kVerificationProgressEvent);
    const std::size_t currents[] = {1, 100, 200, 300, 400, 450};
    ASSERT_EQ(events.size(), std::size(currents)) << workers;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].payload["current"], currents[i]);
      // current counts from 1, so event 200 must name visit[199], even if a worker finished
      // another file later.
      EXPECT_EQ(events[i].payload["fileName"], visit[currents[i] - 1]) << workers;
    }
  }
}

// A cancel while workers hash stops the run before the next entry.
TEST(Verification, CancelWhileWorkersHash) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  BackupManifest m;
  for (int i = 0; i < 400; ++i) {
    const std::string key = "f" + std::to_string(i);
    write_file(dest / key, pattern_bytes(1 << 16));
    m[key] = {1 << 16, 1, *hash_file_blake3(dest / key)};
  }
  ASSERT_TRUE(save_manifest(dest, m));
  class FiringSink final : public EventSink {
   public:
    CancelHandle handle;
    std::vector<std::uint64_t> seen;
    void emit(std::string_view, const nlohmann::ordered_json& p) override {
      seen.push_back(p["current"].get<std::uint64_t>());
      // The stop is requested inside the event for entry 100. The next event would be due at 200,
      // so seeing only 1 and 100 shows that work already handed to the four workers is not
      // reported after a cancel.
      if (seen.back() == 100) handle.request_stop();
    }
  } firing;
  auto r = run_verification(firing, "job-1", dest, firing.handle.get_token(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verification cancelled");
  EXPECT_EQ(firing.seen, (std::vector<std::uint64_t>{1, 100}));
}
