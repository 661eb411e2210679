/*
 * Each test builds a directory tree in a TempDir, runs scan_for_ransomware over it and compares
 * the reasons, risk level and suspicious files it reports. The change counts and the manifest flag
 * are passed in by the test, while extensions, canary state and entropy come from what lies on
 * disk. A scan can itself write a missing canary, so the order of file changes and scans inside a
 * test matters. Tests that aim at one signal keep the others quiet, usually by starting from
 * ordinary_tree and passing zero counts, so that the full list of reasons can be compared exactly.
 */
#include "engine/ransomware.h"

#include <sys/stat.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::read_file;
using mossgrove::testing::TempDir;
using mossgrove::testing::write_file;

namespace {

const std::string kProse =
    "The quick brown fox jumps over the lazy dog. Backups are kept on the external drive.\n"
    "Invoices for March, notes from the meeting, and the draft of the report.\n";

// Takes the low byte of each generator draw, so the same seed gives the same bytes on every run
// and the entropy checks stay repeatable.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// An ordinary tree of text files, with its canary already in place.
fs::path ordinary_tree(const TempDir& tmp) {
  const auto src = tmp / "src";
  for (const char* name : {"notes.txt", "b/report.md", "b/c/data.csv", "page.html", "conf.ini", "app.py", "README.TXT"})
    write_file(src / name, kProse);
  // Written in advance so that a scan verifies an existing canary instead of creating one.
  write_file(src / CANARY_FILE_NAME, canary_content());
  return src;
}

}  // namespace

TEST(Ransomware, OrdinaryTreeGivesNoReason) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  // 3 of 8 files is 37.5%, low in both count and share, so velocity gives no reason even with a
  // manifest.
  const auto r = scan_for_ransomware(src, 3, 8, true);
  EXPECT_EQ(r.risk_level, "low");
  EXPECT_TRUE(r.reasons.empty());
  EXPECT_TRUE(r.suspicious_files.empty());
  EXPECT_FALSE(r.is_suspicious);
}

TEST(Ransomware, ChangeVelocity) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  // Each row sits beside a limit. 100 of 150 is 66.7% but one file short of the count that
  // triggers; 101 of 202 is exactly 50%, which is not enough; 101 of 201 is 50.2% and passes both.
  // Without a manifest even 500 of 500 is ignored, and a total of zero must not produce a
  // percentage.
  const struct {
    std::uint64_t changed, total;
    bool has_manifest;
    const char* reason;
  } cases[] = {
      {100, 150, true, nullptr},
      {101, 202, true, nullptr},
      {101, 201, true, "High change velocity: 101 of 201 files (50.2%) need copying"},
      {500, 500, true, "High change velocity: 500 of 500 files (100.0%) need copying"},
      {500, 500, false, nullptr},
      {500, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = scan_for_ransomware(src, c.changed, c.total, c.has_manifest);
    if (c.reason) {
      EXPECT_EQ(r.reasons, std::vector<std::string>{c.reason});
      EXPECT_EQ(r.risk_level, "medium");
    } else {
      EXPECT_TRUE(r.reasons.empty()) << c.changed << "/" << c.total;
    }
  }
}

TEST(Ransomware, KnownEndingsCountEachFileOnce) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  write_file(src / "report.docx.locked", "x");
  write_file(src / "deep/er/photo.jpg.WNCRY", "x");
  write_file(src / "sheet.locky", "x");       // ".locked" does not match it, ".locky" does
  write_file(src / "x.encrypted.crypt", "x"); // two endings, one file
  write_file(src / "shouting.LOCKED", "x");   // endings are case-sensitive
  // The link's target is a regular file, so only the link's own name could match; the expected
  // count of 4 shows that links are left out.
  fs::create_symlink(src / "notes.txt", src / "link.locked");
  const auto r = scan_for_ransomware(src, 0, 0, false);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"Found 4 file(s) with known ransomware extensions"});
  // Compared as a set because directory iteration has no fixed order; the number in the reason
  // text is what would reveal a file counted twice.
  EXPECT_EQ(std::set<std::string>(r.suspicious_files.begin(), r.suspicious_files.end()),
            (std::set<std::string>{(src / "report.docx.locked").string(), (src / "deep/er/photo.jpg.WNCRY").string(),
                                   (src / "sheet.locky").string(), (src / "x.encrypted.crypt").string()}));
}

TEST(Ransomware, Canary) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  const auto canary = src / CANARY_FILE_NAME;

  // Missing: created, no reason; the next scan verifies it.
  fs::remove(canary);
  EXPECT_TRUE(scan_for_ransomware(src, 0, 0, false).reasons.empty());
  const std::string content = read_file(canary);
  EXPECT_TRUE(content.starts_with(CANARY_MARKER));
  EXPECT_NE(content.find("\nCreated: "), std::string::npos);
  EXPECT_TRUE(content.ends_with("+00:00")) << content;
  EXPECT_TRUE(scan_for_ransomware(src, 0, 0, false).reasons.empty());

  // Only the start of the content has to match the marker, so text added after it is accepted.
  write_file(canary, std::string(CANARY_MARKER) + " and whatever follows");
  EXPECT_TRUE(scan_for_ransomware(src, 0, 0, false).reasons.empty());

  const std::string corrupted = "Canary file exists but contents are corrupted — possible tampering";
  for (const std::string& text : {std::string("MossGrove"), std::string("encrypted garbage here!!")}) {
    write_file(canary, text);
    EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons, std::vector<std::string>{corrupted});
  }

  // The marker is intact here, but 0xFF can never occur in UTF-8, so the result is a read failure
  // and not the corruption message.
  write_file(canary, std::string(CANARY_MARKER) + "\xff\xfe");
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons,
            std::vector<std::string>{"Canary file exists but could not be read: stream did not contain valid UTF-8"});

  fs::remove(canary);
  fs::create_directory(canary);
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons,
            std::vector<std::string>{"Canary file exists but could not be read: Is a directory (os error 21)"});

  // A source that is a file cannot hold a canary: no reason, nothing written.
  write_file(tmp / "single.txt", kProse);
  EXPECT_TRUE(scan_for_ransomware(tmp / "single.txt", 0, 0, false).reasons.empty());
}

TEST(Ransomware, EntropyOfTextLikeFiles) {
  // A single repeated value has probability 1, which gives 0 bits. Below, 1024 bytes hold each of
  // the 256 values four times, so the result is log2(256) = 8, the maximum.
  EXPECT_EQ(shannon_entropy(std::vector<unsigned char>(100, 'a')), 0.0);
  std::vector<unsigned char> all;
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  EXPECT_EQ(shannon_entropy(all), 8.0);

  TempDir tmp;
  const auto src = tmp / "src";
  write_file(src / CANARY_FILE_NAME, canary_content());
  // Four random "text" files: too few for a verdict.
  const char* names[] = {"a.txt", "B.JSON", "types.d.ts", "sub/x.csv", "y.log"};
  // The names also cover an upper-case extension, a double one and a subfolder. The fifth name is
  // held back until the quiet scan has passed.
  for (int i = 0; i < 4; ++i) write_file(src / names[i], random_bytes(8192, i));
  write_file(src / "empty.txt", "");
  write_file(src / "photo.jpg", random_bytes(8192, 99));  // not text-like
  EXPECT_TRUE(scan_for_ransomware(src, 0, 0, false).reasons.empty());

  write_file(src / names[4], random_bytes(8192, 4));
  const auto r = scan_for_ransomware(src, 0, 0, false);
  ASSERT_EQ(r.reasons.size(), 1u);
  // 8192 random bytes measure slightly under 8 bits, about 7.98, because the sample is finite;
  // hence only the leading 7.9 is compared. The count of 5 also shows that the empty file, the
  // photo and the canary stay out of the average.
  EXPECT_TRUE(r.reasons[0].starts_with("High average file entropy (7.9")) << r.reasons[0];
  EXPECT_TRUE(r.reasons[0].ends_with("/8.0 across 5 files) suggests encryption")) << r.reasons[0];
}

TEST(Ransomware, RiskLevelsFollowTheNumberOfReasons) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  write_file(src / "a.locked", "x");
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).risk_level, "medium");
  // Velocity joins the extension match: two reasons already give high, and the third one below
  // leaves the level there.
  EXPECT_EQ(scan_for_ransomware(src, 300, 300, true).risk_level, "high");
  write_file(src / CANARY_FILE_NAME, "gone");
  const auto r = scan_for_ransomware(src, 300, 300, true);
  EXPECT_EQ(r.reasons.size(), 3u);
  EXPECT_EQ(r.risk_level, "high");
  EXPECT_TRUE(r.is_suspicious);
  // Reasons come in a fixed order, velocity, then extensions, then canary, and these index checks
  // depend on it.
  EXPECT_TRUE(r.reasons[0].starts_with("High change velocity"));
  EXPECT_TRUE(r.reasons[1].starts_with("Found 1 file(s)"));
  EXPECT_TRUE(r.reasons[2].starts_with("Canary file exists but contents are corrupted"));
}

// Whatever lies where the canary should be, the scan neither waits on it,
// reads it without end, nor writes through it: a pipe, a device link and a
// dangling link are reasons to look, never a hang or a file outside.
TEST(Ransomware, CanaryThatIsNotAFileNeverHangsOrLeaks) {
  TempDir tmp;
  const auto src = ordinary_tree(tmp);
  const auto canary = src / CANARY_FILE_NAME;
  const std::string unreadable = "Canary file exists but could not be read: Not a regular file";
  fs::remove(canary);
  // Opening a pipe for reading normally blocks until a writer appears, so the file type has to be
  // settled without such an open.
  ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0);
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons, std::vector<std::string>{unreadable});
  fs::remove(canary);
  // This link resolves to a device that never reaches end of file, so reading it whole would not
  // finish.
  fs::create_symlink("/dev/zero", canary);
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons, std::vector<std::string>{unreadable});
  fs::remove(canary);
  // An existence check that follows links reports this canary as missing, and creating it would
  // then write to the link's target outside the source.
  fs::create_symlink(tmp / "planted.txt", canary);
  EXPECT_EQ(scan_for_ransomware(src, 0, 0, false).reasons, std::vector<std::string>{unreadable});
  EXPECT_FALSE(fs::exists(tmp / "planted.txt"));
}
