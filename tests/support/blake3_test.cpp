/*
 * Hashes the same bytes with the linked BLAKE3 library and, through a file, with `b3sum`, and
 * expects equal hex.
 */
#include <gtest/gtest.h>

#include <blake3.h>

#include <cstdio>
#include <random>

#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"

using namespace mossgrove::testing;

namespace {

std::string hex_blake3(const std::string& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  // High half first, so byte 0xa5 gives "a5"; unsigned keeps both indexes within 0 to 15.
  for (unsigned char b : out) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace

TEST(Blake3, MatchesTheB3sumTool) {
  TempDir dir;
  std::mt19937 rng(7);
  // 1052673 bytes: 1028 full BLAKE3 chunks of 1024 and a last one of a single byte.
  std::string big(1024 * 1024 + 4097, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  const std::pair<const char*, std::string> inputs[] = {
      {"empty", ""}, {"one", "a"}, {"text", "MossGrove keeps every byte."}, {"big", big}};
  for (const auto& [name, data] : inputs) {
    const auto p = dir / name;
    write_file(p, data);
    EXPECT_EQ(hex_blake3(data), b3sum(p)) << name;
  }
}
