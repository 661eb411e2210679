#pragma once

// A job's exclusion patterns compiled into one matcher, and the walk that
// lists the files of a job's source folder.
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

// The job's patterns as one matcher, or "Invalid exclusion pattern '{p}': {e}".
Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns);

// The path's whole text or one of its components is matched.
bool is_excluded(const std::filesystem::path& path, const ExclusionMatcher& matcher);

// One file to back up.
struct SourceFile {
  SourceFile() = default;
  // Without a key it is made here, so that a listing built by hand needs none.
  SourceFile(std::filesystem::path full, std::filesystem::path relative, std::string key_text = {});

  std::filesystem::path full_path;      // the source folder joined with relative_path
  std::filesystem::path relative_path;  // below the source folder; its key text names it everywhere
  std::string key;                      // that key text (paths::relative_key of relative_path), made once
};

// One plain file of a tree, as the unfiltered walk lists it.
struct PlainFile {
  std::string full_path;
  std::string name;  // the file's name, raw bytes
};

// Every plain file below `source` that is not excluded, in walk order (depth
// first, a folder's entries in the order the file system lists them). Links
// inside the tree are neither listed nor followed; what cannot be read is left
// out. A source that is itself a file gives exactly that file.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher);

// The same, and in the same walk the listing that walk_plain_files gives
// (every plain file, no patterns, no device names), appended to
// `all_plain_files` when it is given. A backup run that will scan its source
// for ransomware thus reads the tree once.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                                             std::vector<PlainFile>* all_plain_files);

// The same walk without patterns: calls `visit` with the full path text and
// the file's name (raw bytes) of every plain file, in walk order.
void walk_plain_files(const std::filesystem::path& source,
                      const std::function<void(const std::string& full_path, std::string_view name)>& visit);

}  // namespace mossgrove
