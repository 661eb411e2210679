#pragma once

// The result of a fallible operation: its value or one error text, and the
// one macro that hands an error on to the caller.

#include <expected>
#include <string>
#include <utility>

namespace mossgrove {

// Every fallible operation gives its value or one human-readable error text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace mossgrove

// Evaluates a Result-returning expression; on an error returns it from the
// enclosing function, else binds the value to `var`.
#define MG_TRY(var, expr)                                                   \
  auto var##_result_ = (expr);                                              \
  if (!var##_result_) return ::mossgrove::fail(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)
