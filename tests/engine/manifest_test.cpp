#include "engine/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::read_file;
using mossgrove::testing::TempDir;
using mossgrove::testing::set_mtime;
using mossgrove::testing::write_file;

namespace {

}  // namespace

TEST(Manifest, RoundTripThroughTheFile) {
  TempDir tmp;
  BackupManifest m;
  m["a.txt"] = {5, 1700000000, std::string(64, 'a')};
  m["dir/sub/b.bin"] = {0, 0, std::nullopt};
  m["odd \"name\"\\with\tbits é"] = {UINT64_MAX, 1, std::string("not even hex")};
  save_manifest(tmp.path(), m);
  EXPECT_EQ(load_manifest(tmp.path()), m);

  // The compact layout, entries in the order they were added.
  EXPECT_EQ(read_file(tmp / MANIFEST_FILE_NAME),
            "{\"a.txt\":{\"size\":5,\"mtime\":1700000000,\"blake3\":\"" + std::string(64, 'a') +
                "\"},\"dir/sub/b.bin\":{\"size\":0,\"mtime\":0,\"blake3\":null},"
                "\"odd \\\"name\\\"\\\\with\\tbits é\":{\"size\":18446744073709551615,\"mtime\":1,"
                "\"blake3\":\"not even hex\"}}");

  save_manifest(tmp.path(), {});
  EXPECT_EQ(read_file(tmp / MANIFEST_FILE_NAME), "{}");
}

// A manifest saved by a run that had not finished says so in every entry,
// a field that readers without it skip; it reads back as such and is gone
// once a save says the run finished.
TEST(Manifest, AnUnfinishedRunsManifestIsMarkedInEveryEntry) {
  TempDir tmp;
  BackupManifest m;
  m["a.txt"] = {5, 1700000000, std::nullopt};
  m["b.txt"] = {6, 1700000001, std::nullopt};
  m.set_incomplete(true);
  ASSERT_TRUE(save_manifest(tmp.path(), m));
  EXPECT_EQ(read_file(tmp / MANIFEST_FILE_NAME),
            R"({"a.txt":{"size":5,"mtime":1700000000,"blake3":null,"incomplete":true},)"
            R"("b.txt":{"size":6,"mtime":1700000001,"blake3":null,"incomplete":true}})");
  const BackupManifest loaded = load_manifest(tmp.path());
  EXPECT_TRUE(loaded.incomplete());
  EXPECT_EQ(loaded, m);
  EXPECT_FALSE(loaded.find("a.txt")->incomplete);

  m.set_incomplete(false);
  ASSERT_TRUE(save_manifest(tmp.path(), m));
  EXPECT_FALSE(load_manifest(tmp.path()).incomplete());
  EXPECT_EQ(read_file(tmp / MANIFEST_FILE_NAME).find("incomplete"), std::string::npos);
}

TEST(Manifest, EntriesKeepTheirTextsOrderAndUpdates) {
  // Hashes in the usual form and in any other, stored names, and a key
  // updated in place: all read back as written, in the order first added.
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  BackupManifest m;
  m.insert_or_assign("z", {1, 2, lower, "z.zst"});
  m.insert_or_assign("y", {3, 4, upper});
  m.insert_or_assign("x", {5, 6, lower.substr(1)});
  m.insert_or_assign("z", {7, 8, std::nullopt, "z.zst.enc"});
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("z"), (ManifestEntry{7, 8, std::nullopt, "z.zst.enc"}));
  EXPECT_EQ(m.at("y").blake3, upper);
  EXPECT_EQ(m.at("x").blake3, lower.substr(1));
  EXPECT_FALSE(m.find("w"));
  std::vector<std::string> order;
  for (const auto& [key, entry] : m) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "y", "x"}));

  m.erase_if([](std::string_view key) { return key == "y"; });
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(m.contains("y"));
  EXPECT_TRUE(m.same_stamp("x", 5, 6));
  m.insert_or_assign("y", {9, 9, std::nullopt});
  auto again = parse_manifest(manifest_to_json(m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, m);
  EXPECT_EQ(manifest_to_json(*again), manifest_to_json(m));

  // Many entries: the table grows, every key still found; the text written
  // in small pieces is the same text.
  BackupManifest big;
  for (int i = 0; i < 5000; ++i) big.insert_or_assign("dir/f" + std::to_string(i), {std::uint64_t(i), 1, lower});
  EXPECT_EQ(big.size(), 5000u);
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(big.at("dir/f" + std::to_string(i)).size, std::uint64_t(i));
  std::string pieces;
  std::size_t calls = 0;
  write_manifest_json(big, [&](std::string_view p) {
    pieces.append(p);
    ++calls;
    return true;
  }, 100);
  EXPECT_GT(calls, 100u);
  EXPECT_EQ(pieces, manifest_to_json(big));
  EXPECT_EQ(*parse_manifest(pieces), big);

  // Keeping only the keys a listing names (a key without an entry changes
  // nothing): the rest goes, the order and the lookups of what stays hold.
  big.retain([](const auto& keep) {
    for (int i = 4999; i >= 0; i -= 2) keep("dir/f" + std::to_string(i));
    keep("dir/none");
  });
  EXPECT_EQ(big.size(), 2500u);
  EXPECT_FALSE(big.contains("dir/f0"));
  EXPECT_FALSE(big.contains("dir/none"));
  EXPECT_EQ(big.at("dir/f4999").size, 4999u);
  std::vector<std::string> kept;
  for (const auto& [key, entry] : big) kept.push_back(key);
  ASSERT_EQ(kept.size(), 2500u);
  EXPECT_EQ(kept.front(), "dir/f1");
  EXPECT_EQ(kept.back(), "dir/f4999");
}

TEST(Manifest, SavingTheSameTextLeavesTheFileAlone) {
  TempDir tmp;
  const fs::path file = tmp / MANIFEST_FILE_NAME;
  BackupManifest m;
  m["a.txt"] = {5, 1700000000, std::string(64, 'a')};
  save_manifest(tmp.path(), m);
  set_mtime(file, 1000000000);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  save_manifest(tmp.path(), m);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000) << "an unchanged manifest is not rewritten";
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Any difference, down to one hash, is written; so is a damaged file.
  m["a.txt"] = {5, 1700000000, std::string(64, 'b')};
  save_manifest(tmp.path(), m);
  EXPECT_EQ(load_manifest(tmp.path()), m);
  for (const std::string& damaged : {manifest_to_json(m).substr(1), manifest_to_json(m) + " "}) {
    write_file(file, damaged);
    save_manifest(tmp.path(), m);
    EXPECT_EQ(read_file(file), manifest_to_json(m));
  }
}

TEST(Manifest, ReadingRules) {
  const auto good = [](std::string_view text) {
    auto m = parse_manifest(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error());
    return m ? *m : BackupManifest{};
  };
  EXPECT_EQ(good(" {\"a\":{\"size\":1,\"mtime\":2}} \n").at("a"), (ManifestEntry{1, 2, std::nullopt}));
  EXPECT_EQ(good("{\"a\":{\"size\":1,\"mtime\":2,\"extra\":[1,{}],\"blake3\":\"x\"}}").at("a").blake3, "x");
  EXPECT_EQ(good("{\"a\":[1,2]}").at("a"), (ManifestEntry{1, 2, std::nullopt}));
  EXPECT_EQ(good("{\"a\":[1,2,\"h\"]}").at("a"), (ManifestEntry{1, 2, "h"}));
  EXPECT_EQ(good("{\"a\":[1,2,null]}").at("a"), (ManifestEntry{1, 2, std::nullopt}));
  EXPECT_EQ(good("{\"a\":[1,2],\"a\":[3,4]}").at("a").size, 3u);

  for (const char* bad : {"", "[]", "{\"a\":{\"size\":-1,\"mtime\":2}}", "{\"a\":{\"mtime\":2}}",
                          "{\"a\":{\"size\":1,\"size\":1,\"mtime\":2}}", "{\"a\":[1]}", "{\"a\":[1,2,null,4]}",
                          "{\"a\":null}", "{\"a\":[1,2]} x", "{\"a\":{\"size\":1.5,\"mtime\":2}}",
                          "{\"a\":{\"size\":18446744073709551616,\"mtime\":2}}", "{\"\xff\":[1,2]}"})
    EXPECT_FALSE(parse_manifest(bad)) << bad;
}

TEST(Manifest, LoadTurnsEveryFaultIntoAnEmptyManifest) {
  TempDir tmp;
  EXPECT_TRUE(load_manifest(tmp.path()).empty());
  for (const char* text : {"", "[1]", "{\"a\":{\"size\":-1,\"mtime\":2}}", "{\"a\":[1,2]", "\xff\xfe"}) {
    write_file(tmp / MANIFEST_FILE_NAME, text);
    EXPECT_TRUE(load_manifest(tmp.path()).empty()) << text;
  }
  fs::remove(tmp / MANIFEST_FILE_NAME);
  fs::create_directory(tmp / MANIFEST_FILE_NAME);
  EXPECT_TRUE(load_manifest(tmp.path()).empty());
}

TEST(Manifest, EntryForFileAndTheChangeTest) {
  TempDir tmp;
  const auto f = tmp / "f.txt";
  write_file(f, "hello");
  set_mtime(f, 1700000000, 900000000);
  const auto entry = manifest_entry_for_file(f);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ManifestEntry{5, 1700000000, std::nullopt}));
  EXPECT_FALSE(manifest_entry_for_file(tmp / "missing"));
  set_mtime(f, -10);
  EXPECT_FALSE(manifest_entry_for_file(f));

  BackupManifest m{{"f.txt", {5, 1700000000, "hash plays no part"}}};
  EXPECT_TRUE(unchanged_by_manifest(m, "f.txt", {5, 1700000000, std::nullopt}));
  EXPECT_FALSE(unchanged_by_manifest(m, "f.txt", {6, 1700000000, std::nullopt}));
  EXPECT_FALSE(unchanged_by_manifest(m, "f.txt", {5, 1700000001, std::nullopt}));
  EXPECT_FALSE(unchanged_by_manifest(m, "g.txt", {5, 1700000000, std::nullopt}));
  EXPECT_FALSE(unchanged_by_manifest({}, "f.txt", {5, 1700000000, std::nullopt}));
}

TEST(Manifest, NeedsCopy) {
  TempDir tmp;
  const auto src = tmp / "src";
  const auto dst = tmp / "dst";
  write_file(src, "same");
  EXPECT_TRUE(needs_copy(src, dst));                 // missing target
  EXPECT_TRUE(needs_copy(tmp / "nosrc", src));       // unreadable source
  write_file(dst, "diff");
  set_mtime(src, 1000, 500);
  set_mtime(dst, 1000, 500);
  EXPECT_FALSE(needs_copy(src, dst));                // equal length and time, other content
  set_mtime(dst, 2000);
  EXPECT_FALSE(needs_copy(src, dst));                // target newer
  set_mtime(src, 1000, 501);
  set_mtime(dst, 1000, 500);
  EXPECT_TRUE(needs_copy(src, dst));                 // source newer within the second
  write_file(dst, "longer");
  set_mtime(dst, 5000);
  EXPECT_TRUE(needs_copy(src, dst));                 // lengths differ
}

// Each entry keeps the source's permission bits, which a backup drive may not
// keep; entries written before they were recorded read as having none, and the
// array form keeps its places. The folders' bits and times have a record of
// their own beside the manifest.
TEST(Manifest, PermissionBitsAndTheFolderRecord) {
  TempDir tmp;
  BackupManifest m;
  ManifestEntry entry{4, 1700000000, std::nullopt};
  entry.mode = 0600;
  m["private.txt"] = entry;
  m["old.txt"] = {1, 2, std::nullopt};
  ASSERT_TRUE(save_manifest(tmp.path(), m));
  EXPECT_EQ(read_file(tmp / MANIFEST_FILE_NAME),
            "{\"private.txt\":{\"size\":4,\"mtime\":1700000000,\"blake3\":null,\"mode\":384},"
            "\"old.txt\":{\"size\":1,\"mtime\":2,\"blake3\":null}}");
  const BackupManifest back = load_manifest(tmp.path());
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.mode_of("private.txt"), 0600u);
  EXPECT_EQ(back.mode_of("old.txt"), std::nullopt);
  // Bits beyond the permission bits of a damaged or hostile file go.
  auto odd = parse_manifest(R"({"a":{"size":1,"mtime":2,"mode":4294967295},"b":[1,2,null,null,false,false]})");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->mode_of("a"), 07777u);
  EXPECT_EQ(odd->mode_of("b"), std::nullopt);

  const FolderRecord record{{"private", {0700, 1600000000, 5}}, {"docs/deep", {0755, 1, 0}}};
  ASSERT_TRUE(save_folder_record(tmp.path(), record));
  EXPECT_EQ(read_file(tmp / FOLDER_RECORD_FILE_NAME),
            "{\"docs/deep\":{\"mode\":493,\"mtime\":1,\"mtime_nsec\":0},"
            "\"private\":{\"mode\":448,\"mtime\":1600000000,\"mtime_nsec\":5}}");
  EXPECT_EQ(load_folder_record(tmp.path()), record);
  write_file(tmp / FOLDER_RECORD_FILE_NAME, "{\"a\":{\"mode\":\"x\",\"mtime\":1}}");
  EXPECT_TRUE(load_folder_record(tmp.path()).empty());
}

// The manifest is read a piece at a time, cut between entries: whatever the
// text, the pieces must give exactly the entries of the whole text, and
// nothing where the whole text does not read (its reader then says why).
TEST(Manifest, ReadInPiecesAgreesWithTheWholeText) {
  TempDir tmp;
  const std::string hash(64, 'c');
  // Large enough to be cut into several pieces, with keys that hold what
  // the cutting must step over: commas, braces, brackets, quotes, escapes.
  std::string big = "{";
  for (int i = 0; i < 12000; ++i) {
    if (i > 0) big += i % 7 == 0 ? " ,\n " : ",";
    big += "\"d" + std::to_string(i % 97) + "/f,{[" + std::to_string(i) + "]}\\\"\\\\x.txt\":";
    big += i % 5 == 0 ? "[" + std::to_string(i) + ",17,null]"
                      : "{\"size\":" + std::to_string(i) + ",\"mtime\":17,\"blake3\":\"" + hash + "\"}";
  }
  big += "}\n";
  const std::string entry = R"({"size":1,"mtime":2,"blake3":null})";
  const std::vector<std::string> texts = {
      big,
      "{}",
      " \t{ }\r\n",
      "{\"a\":" + entry + ",\"a\":{\"size\":3,\"mtime\":4,\"blake3\":null,\"incomplete\":true}}",
      "{\"a\":" + entry + ",}",
      "{\"a\":" + entry + ",,\"b\":" + entry + "}",
      "{,\"a\":" + entry + "}",
      "{\"a\":" + entry + "} x",
      "{\"a\":" + entry + "}}",
      "{\"a\":" + entry,
      "{\"a\":[1,2}",
      "{\"a\":{\"size\":1,\"mtime\":2,\"blake3\":null]}",
      "{\"a\":" + entry + " \"b\":" + entry + "}",
      "[]",
      "",
      "{\"a\":1}",
      "{\"a\":{\"size\":1,\"mtime\":2,\"blake3\":\"\xff\"}}",
      "\xef\xbb\xbf{}",
      big.substr(0, big.size() / 2),
      big.substr(0, big.size() - 3) + ",}",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    write_file(tmp / MANIFEST_FILE_NAME, texts[i]);
    for (const auto reading : {ManifestReading::Lenient, ManifestReading::Strict}) {
      const auto whole = parse_manifest(texts[i], reading);
      const auto pieces = read_manifest_in_pieces(tmp / MANIFEST_FILE_NAME, reading);
      ASSERT_EQ(pieces.has_value(), whole.has_value()) << "text " << i;
      if (!whole) continue;
      EXPECT_EQ(*pieces, *whole) << "text " << i;
      EXPECT_EQ(pieces->incomplete(), whole->incomplete()) << "text " << i;
      std::vector<std::string> order, whole_order;
      for (const auto& [key, e] : *pieces) order.push_back(key);
      for (const auto& [key, e] : *whole) whole_order.push_back(key);
      EXPECT_EQ(order, whole_order) << "text " << i;
    }
  }
  write_file(tmp / MANIFEST_FILE_NAME, big);
  EXPECT_EQ(load_manifest(tmp.path()).size(), 12000u);
  EXPECT_EQ(read_manifest(tmp.path()).manifest.size(), 12000u);
}
