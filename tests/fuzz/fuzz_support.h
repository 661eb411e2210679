#pragma once

// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mossgrove::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of the code under test that did not hold: report it and abort,
// so libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

#define MG_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::mossgrove::fuzz::broken(#cond); \
  } while (0)

// Splits off the text before the first `sep`; the rest stays in `in` (empty
// when there is no separator).
inline std::string_view take_until(std::string_view& in, char sep) {
  const auto at = in.find(sep);
  std::string_view head = in.substr(0, at);
  in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  return head;
}

}  // namespace mossgrove::fuzz

#include <array>
#include <cstring>

#include "engine/encryption.h"

namespace mossgrove::fuzz {

// The encrypted files of the fuzz seeds and target use this key in place of
// the format's deliberately slow derivation, so a run tries thousands of
// files a second: the salt, twice.
inline Result<Key> cheap_key(const Salt& salt) {
  Key key{};
  std::memcpy(key.data(), salt.data(), salt.size());
  std::memcpy(key.data() + salt.size(), salt.data(), salt.size());
  return key;
}

}  // namespace mossgrove::fuzz
