#pragma once

// Test content: text-like bytes that compress, but are not a repeated
// pattern, the same for the same size and seed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace mossgrove::testing {

inline std::string sample_bytes(std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"backup ", "folder ", "river ", "moss ", "grove ", "stone ", "\n", "42 ", "delta "};
  std::string out;
  out.reserve(size + 8);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += words[x % 9];
    if ((x >> 20) % 5 == 0) out.push_back(static_cast<char>(x >> 40));
  }
  out.resize(size);
  return out;
}

}  // namespace mossgrove::testing
