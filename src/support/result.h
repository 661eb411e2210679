#pragma once

#include <expected>
#include <string>

namespace mossgrove {

// Every fallible operation gives its value or one human-readable error text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace mossgrove
