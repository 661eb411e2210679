#pragma once

// A job's exclusion patterns compiled into one matcher.
//
// Pattern language: "?" one character, "*" any run of characters (both also
// match the separator), "**" as a whole path element any run of folders (a
// leading "**/" may match nothing), "[...]" classes with ranges and "!" for
// negation, "{a,b}" alternatives. Matching is case-sensitive and anchored at
// both ends; a backslash stands for the separator in patterns and in paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mossgrove {

class ExclusionMatcher {
 public:
  // Matches nothing.
  ExclusionMatcher();

  // Compiles the patterns, in order, into one matcher. Fails at the first
  // pattern that does not compile with "Invalid exclusion pattern '{p}': {e}".
  static Result<ExclusionMatcher> compile(const std::vector<std::string>& patterns);

  // True when a pattern matches the whole text, or any one component of it.
  // Works on full paths and on paths relative to a folder alike.
  bool is_excluded(std::string_view path) const;

  // True when a pattern matches exactly this text (no component test).
  bool matches(std::string_view text) const;

  bool empty() const { return patterns_ == 0; }

  // The set of pattern positions reached after reading a text. Walks keep the
  // state reached after a folder's path, so that each file below costs only
  // its own name.
  struct State {
    std::vector<std::uint64_t> bits;
  };
  State start() const;
  void feed(State& state, std::string_view text) const;
  bool accepts(const State& state) const;
  bool dead(const State& state) const;

  // Internal program; public only so the compiler in the source file can fill it.
  struct Node {
    enum Kind : std::uint8_t { Literal, Any, Class, Star, Split, Match } kind;
    bool negated = false;
    char32_t value = 0;     // the character of a Literal, the class index of a Class
    std::uint32_t out = 0;  // next node (Literal, Any, Class, Star; first branch of Split)
    std::uint32_t out2 = 0; // second branch of Split
  };
  struct Range {
    char32_t lo, hi;
  };

 private:
  std::size_t patterns_ = 0;
  std::size_t words_ = 1;
  std::vector<Node> nodes_;
  std::vector<std::vector<Range>> classes_;
  std::vector<std::uint64_t> start_;  // the closure of the patterns' entries

  bool step_accepts(const Node& n, char32_t c) const;
  void close(std::uint64_t* todo, std::uint64_t* out) const;
  std::uint64_t* run_bits(std::uint64_t* cur, std::uint64_t* next, std::string_view text) const;
};

}  // namespace mossgrove
