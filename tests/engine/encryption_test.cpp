/*
 * Checks the chunk nonce arithmetic, the byte layout of encrypted files and what decryption does
 * with bad input. Plain tests build small files by hand or encrypt them in a folder of their own.
 * The EncryptedFiles tests instead read two files made once for the suite, and write their outputs
 * and damaged copies to a folder belonging to the single test. Failed decryptions are judged by
 * the error text and by the state of the output path, which must stay absent or keep its old
 * contents.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/encryption.h"
#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"
#include "engine/file_writer.h"

using namespace mossgrove;
using mossgrove::testing::read_file;
using mossgrove::testing::sample_bytes;
using mossgrove::testing::TempDir;
using mossgrove::testing::sample_bytes;
using mossgrove::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Fills from byte 0, the least significant one in these tests, and leaves the remaining bytes
// zero, so nonce_of({0x10}) is 0x10 followed by zeros. There is no bounds check: pass at most as
// many values as a Nonce holds.
Nonce nonce_of(std::initializer_list<int> bytes) {
  Nonce n{};
  std::size_t i = 0;
  for (int b : bytes) n[i++] = static_cast<std::uint8_t>(b);
  return n;
}

}  // namespace

// The index is 64 bits wide but the carry must run through the whole nonce: eight 0xff bytes plus
// 1 gives a 1 in byte 8, and a nonce of 0xff bytes throughout wraps to zero. In the last row 0x10
// + 0x0102 is 0x0112, stored as 0x12, 0x01.
TEST(ChunkNonce, AddsTheIndexAsLittleEndianNumberWithCarry) {
  struct Case {
    Nonce base;
    std::uint64_t index;
    Nonce expected;
  } cases[] = {
      {nonce_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0, nonce_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {nonce_of({0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1, nonce_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {nonce_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1, Nonce{}},
      {Nonce{}, ~0ull, nonce_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
      {nonce_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}), 1,
       nonce_of({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})},
      {nonce_of({0x10}), 0x0102, nonce_of({0x12, 0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_nonce(c.base, c.index), c.expected) << c.index;
}

TEST(DecryptFile, RefusesBadHeadersBeforeDerivingAKey) {
  TempDir dir;
  // 4 magic bytes, 1 version byte and 28 further bytes make the full header of 33.
  std::string valid_header = std::string("TORV") + '\x01' + std::string(28, 'x');
  // The first input is 32 bytes, one short of a header. It lacks the magic bytes too, so its
  // expected error also fixes that the size is checked before the magic.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string(32, 'T'), "Encrypted file is too small to contain a valid header"},
      {"TORX" + valid_header.substr(4) + "body", "Invalid file: missing TORV magic bytes"},
      {std::string("TORV") + '\x02' + valid_header.substr(5), "Unsupported encryption format version: 2 (expected 1)"},
  };
  for (const auto& c : cases) {
    write_file(dir / "in.enc", c.bytes);
    auto r = decrypt_file(dir / "in.enc", dir / "out", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused file must not leave even an empty output behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  auto missing = decrypt_file(dir / "missing.enc", dir / "out", "pw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read encrypted file: No such file or directory (os error 2)");
}

TEST(DecryptFile, BodyTooShortForATagIsDamagedAndKeepsTheTarget) {
  // Even an empty file encrypts to one tag: a header alone, or a body shorter
  // than a tag, is a damaged file under any password.
  TempDir dir;
  write_file(dir / "sub" / "out", "the user's file");
  // The tag takes 16 bytes, so 0 and 15 are the two ends of the range that is too short.
  for (std::size_t body : {0u, 15u}) {
    write_file(dir / "in.enc", std::string("TORV") + '\x01' + std::string(28 + body, '\x07'));
    auto r = decrypt_file(dir / "in.enc", dir / "sub" / "out", "any password");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), "Encrypted file is damaged: too short to hold an authentication tag");
    EXPECT_EQ(read_file(dir / "sub" / "out"), "the user's file");
  }
}

// One chunked and one single-pass file shared by the tests below, so the
// suite pays few key derivations.
class EncryptedFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Encrypting deletes the inputs, so big_ and
  // small_ keep the plaintext for later comparison. The big input is one byte over the limit, the
  // smallest size that gets the chunked layout.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    big_ = sample_bytes(SINGLE_PASS_LIMIT + 1, 7);
    small_ = sample_bytes(3000, 8);
    write_file(*dir_ / "big", big_);
    write_file(*dir_ / "small", small_);
    auto b = encrypt_file(*dir_ / "big", "correct horse");
    auto s = encrypt_file(*dir_ / "small", "correct horse");
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(s) << s.error();
  }
  static void TearDownTestSuite() {
    delete dir_;
    // A static string would otherwise hold its 50 MiB until the program exits.
    big_.clear();
    big_.shrink_to_fit();
  }

  // A damaged copy of a file: cut to `size`, or with one byte flipped.
  fs::path damaged(const char* name, std::uint64_t cut, std::uint64_t flip_at = ~0ull) {
    std::string bytes = read_file(*dir_ / (std::string(name) + ".enc"));
    // The default ~0 lies past the end of the file, so passing it as `cut` or `flip_at` turns that
    // kind of damage off.
    if (cut < bytes.size()) bytes.resize(cut);
    if (flip_at < bytes.size()) bytes[flip_at] ^= 0x01;
    // The counter keeps names apart: a case table makes several copies of "big" before the first
    // one is read.
    fs::path p = work_ / (std::string(name) + "-damaged-" + std::to_string(++damaged_count_) + ".enc");
    write_file(p, bytes);
    return p;
  }

  static TempDir* dir_;
  static std::string big_, small_;
  // GoogleTest builds a new fixture object for each test, so this folder and the counter start
  // fresh, while the static members are shared.
  TempDir work_;
  int damaged_count_ = 0;
};
TempDir* EncryptedFiles::dir_ = nullptr;
std::string EncryptedFiles::big_, EncryptedFiles::small_;

TEST_F(EncryptedFiles, LayoutsFollowTheSizeLimitAndTheInputIsDeleted) {
  EXPECT_FALSE(fs::exists(*dir_ / "big"));
  EXPECT_FALSE(fs::exists(*dir_ / "small"));
  // 50 full chunks and one of 1 byte, each with its length field and tag.
  EXPECT_EQ(fs::file_size(*dir_ / "big.enc"), 33u + 50 * (4 + CHUNK_SIZE + 16) + (4 + 1 + 16));
  // Header, data and one tag, 3049 bytes: the single-pass layout has no length field.
  EXPECT_EQ(fs::file_size(*dir_ / "small.enc"), 33u + 3000 + 16);
  std::string head = read_file(*dir_ / "big.enc").substr(0, 5);
  EXPECT_EQ(head, std::string("TORV\x01"));
}

TEST_F(EncryptedFiles, DecryptsBothLayouts) {
  ASSERT_TRUE(decrypt_file(*dir_ / "big.enc", work_ / "big", "correct horse"));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 50 MiB strings on a mismatch.
  EXPECT_TRUE(read_file(work_ / "big") == big_);
  ASSERT_TRUE(decrypt_file(*dir_ / "small.enc", work_ / "small", "correct horse"));
  EXPECT_EQ(read_file(work_ / "small"), small_);
}

TEST_F(EncryptedFiles, FailuresNameTheFaultAndLeaveAnExistingOutputAlone) {
  // Size of one full chunk on disk: length field, data and tag. Chunk n starts at 33 + n * chunk,
  // so the cut at 33 + 3 * chunk + 2 leaves two of the four length bytes of chunk 3, and the flip
  // at + 500 lands in that chunk's data.
  const std::uint64_t chunk = 4 + CHUNK_SIZE + 16;
  struct Case {
    const char* what;
    fs::path input;
    const char* password;
    std::string error_prefix;
  } cases[] = {
      {"wrong password, chunked", *dir_ / "big.enc", "wrong",
       "Decryption failed on chunk 0 (wrong password or corrupted data): "},
      {"wrong password, single pass", *dir_ / "small.enc", "wrong", "Truncated chunk "},
      {"cut inside a length field", damaged("big", 33 + 3 * chunk + 2), "correct horse",
       "Truncated chunk length in encrypted file"},
      {"cut inside chunk data", damaged("big", 33 + 4 + 100), "correct horse",
       "Truncated chunk data at chunk 0 (expected 1048592 bytes, 100 available)"},
      {"altered chunk", damaged("big", ~0ull, 33 + 3 * chunk + 500), "correct horse",
       "Decryption failed on chunk 3 (wrong password or corrupted data): "},
      {"altered single pass", damaged("small", ~0ull, 40), "correct horse", "Truncated chunk "},
  };
  // Only the start of the error is compared. A single-pass file that fails to decrypt reports a
  // chunk error, and "Truncated chunk " is the part that the length and data messages share.
  for (const auto& c : cases) {
    write_file(work_ / "out" / "target", "the user's file");
    auto r = decrypt_file(c.input, work_ / "out" / "target", c.password);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(work_ / "out" / "target"), "the user's file") << c.what;
    // One entry means that no partial output stays beside the target. The damaged inputs lie one
    // folder up and don't count.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "out"), fs::directory_iterator()), 1) << c.what;
  }
}

// No data still leaves 33 header bytes and a 16 byte tag, 49 in total. The empty password is
// accepted on both sides.
TEST(EncryptFile, EmptyFileIsHeaderAndTag) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto r = encrypt_file(dir / "empty", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir / "empty.enc");
  EXPECT_EQ(fs::file_size(*r), 49u);
  ASSERT_TRUE(decrypt_file(*r, dir / "back", ""));
  EXPECT_EQ(fs::file_size(dir / "back"), 0u);
}

// Every encryption draws its own salt and base nonce: two encryptions of one
// file under one password share neither, in both layouts, so no two files
// are ever encrypted under one key and nonce.
TEST(EncryptFile, TwoEncryptionsOfOneFileDifferInSaltAndNonce) {
  TempDir dir;
  // One size for each layout: 1000 bytes go in a single pass, one byte over the limit goes in
  // chunks.
  for (const std::size_t size : {std::size_t{1000}, SINGLE_PASS_LIMIT + 1}) {
    SCOPED_TRACE(size);
    const std::string bytes = sample_bytes(size, 7);
    std::string headers[2];
    for (int i = 0; i < 2; ++i) {
      const fs::path plain = dir / ("plain" + std::to_string(i));
      write_file(plain, bytes);
      auto encrypted = encrypt_file(plain, "one password");
      ASSERT_TRUE(encrypted) << encrypted.error();
      headers[i] = read_file(*encrypted).substr(0, EncryptedFileFormat::kHeaderSize);
    }
    // Magic and version must agree, so the differences found below lie in the salt and the nonce
    // themselves.
    EXPECT_EQ(headers[0].substr(0, 5), headers[1].substr(0, 5));
    const auto salt = [](const std::string& h) { return h.substr(5, EncryptedFileFormat::kSaltSize); };
    const auto nonce = [](const std::string& h) {
      return h.substr(5 + EncryptedFileFormat::kSaltSize, EncryptedFileFormat::kNonceSize);
    };
    EXPECT_NE(salt(headers[0]), salt(headers[1]));
    EXPECT_NE(nonce(headers[0]), nonce(headers[1]));
  }
}
