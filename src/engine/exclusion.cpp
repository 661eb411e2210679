#include "engine/exclusion.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/text.h"

namespace mossgrove {

namespace {

// Decodes one character of a text; invalid bytes read as U+FFFD one at a time.
// A backslash reads as the separator.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0 == '\\' ? U'/' : b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

inline void set_bit(std::uint64_t* bits, std::size_t k) { bits[k / 64] |= std::uint64_t{1} << (k % 64); }

std::string char_text(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing a pattern into a list of items.

struct Item;
using Seq = std::vector<Item>;
struct Item {
  enum Kind { Literal, Any, Class, Star, RecursivePrefix, RecursiveSuffix, RecursiveMiddle, Alternatives } kind;
  char32_t value = 0;                  // Literal
  bool negated = false;                // Class
  std::vector<ExclusionMatcher::Range> ranges;  // Class
  std::vector<Seq> alternatives;       // Alternatives

  Item(Kind k, char32_t v = 0) : kind(k), value(v) {}
};

// Reads a pattern character by character into items. A group of
// alternatives is open at most once at a time; items go into its last
// alternative while it is open.
class PatternParser {
 public:
  explicit PatternParser(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) chars_.push_back(next_char(pattern, i));
  }

  Result<Seq> parse() {
    while (i_ < chars_.size()) {
      const char32_t c = chars_[i_++];
      Status step;
      switch (c) {
        case U'?': current().push_back({Item::Any}); break;
        case U'*': star(); break;
        case U'[': step = char_class(); break;
        case U'{': step = open_group(); break;
        case U'}': close_group(c); break;
        case U',': next_alternative(c); break;
        default: current().push_back({Item::Literal, c}); break;
      }
      if (!step) return fail(step.error());
    }
    if (in_group_) return fail("unclosed alternate group; missing '}'");
    // "**" alone (or "**/") matches every text.
    if (top_.size() == 1 && top_[0].kind == Item::RecursivePrefix) top_[0] = {Item::Star};
    return std::move(top_);
  }

 private:
  Seq& current() { return in_group_ ? alts_.back() : top_; }
  bool at_end() const { return i_ >= chars_.size(); }

  // Stars in a row match what one star matches; keeping one keeps long runs
  // of them from weighing on every character of every path.
  static void push_star(Seq& seq) {
    if (seq.empty() || seq.back().kind != Item::Star) seq.push_back({Item::Star});
  }

  // After a "*": a single star, or "**", which is special only as a whole
  // path element outside alternatives; anywhere else it is an ordinary star.
  void star() {
    Seq& seq = current();
    if (at_end() || chars_[i_] != U'*') return push_star(seq);
    ++i_;  // the second star
    if (in_group_) return push_star(seq);
    const bool ends = at_end();
    const bool sep_next = !ends && chars_[i_] == U'/';
    if (seq.empty()) {
      if (!ends && !sep_next) return push_star(seq);
      if (sep_next) ++i_;
      seq.push_back({Item::RecursivePrefix});
      return;
    }
    const bool prev_sep = chars_[i_ - 3] == U'/';
    if (!prev_sep || (!ends && !sep_next)) return push_star(seq);
    if (sep_next) ++i_;
    const Item::Kind last = seq.back().kind;
    if (last == Item::RecursivePrefix || last == Item::RecursiveSuffix) return;  // "**/**"
    seq.pop_back();  // the separator before "**" belongs to the recursive item
    seq.push_back(Item(ends ? Item::RecursiveSuffix : Item::RecursiveMiddle));
  }

  // After a "[": characters and ranges up to the closing "]"; a "]" right
  // after the opening (or its "!") is one of the characters.
  Status char_class() {
    const std::size_t n = chars_.size();
    Item cls{Item::Class};
    if (i_ < n && chars_[i_] == U'!') {
      cls.negated = true;
      ++i_;
    }
    bool closed = false;
    bool first = true;
    while (i_ < n) {
      const char32_t lo = chars_[i_];
      if (lo == U']' && !first) {
        ++i_;
        closed = true;
        break;
      }
      first = false;
      ++i_;
      if (i_ + 1 < n && chars_[i_] == U'-' && chars_[i_ + 1] != U']') {
        const char32_t hi = chars_[i_ + 1];
        if (lo > hi) return fail(fmt::format("invalid range; '{}' > '{}'", char_text(lo), char_text(hi)));
        cls.ranges.push_back({lo, hi});
        i_ += 2;
      } else {
        cls.ranges.push_back({lo, lo});
      }
    }
    if (!closed) return fail("unclosed character class; missing ']'");
    current().push_back(std::move(cls));
    return {};
  }

  Status open_group() {
    if (in_group_) return fail("nested alternate groups are not allowed");
    in_group_ = true;
    alts_.clear();
    alts_.emplace_back();
    return {};
  }

  // Outside a group "}" is an ordinary character.
  void close_group(char32_t c) {
    if (!in_group_) {
      top_.push_back({Item::Literal, c});
      return;
    }
    Item group{Item::Alternatives};
    group.alternatives = std::move(alts_);
    alts_.clear();
    in_group_ = false;
    top_.push_back(std::move(group));
  }

  // Outside a group "," is an ordinary character.
  void next_alternative(char32_t c) {
    if (in_group_) {
      alts_.emplace_back();
    } else {
      top_.push_back({Item::Literal, c});
    }
  }

  std::vector<char32_t> chars_;
  std::size_t i_ = 0;
  Seq top_;
  std::vector<Seq> alts_;  // the alternatives of the open group, when one is open
  bool in_group_ = false;
};

Result<Seq> parse_pattern(std::string_view pattern) { return PatternParser(pattern).parse(); }

// ---------------------------------------------------------------------------
// Compiling items into the node graph. Nodes are built from the end of a
// pattern towards its start, so every node points at nodes built before it.

using Node = ExclusionMatcher::Node;

struct Builder {
  std::vector<Node>& nodes;
  std::vector<std::vector<ExclusionMatcher::Range>>& classes;

  std::uint32_t add(Node n) {
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  std::uint32_t literal(char32_t c, std::uint32_t next) { return add({Node::Literal, false, c, next, 0}); }
  std::uint32_t star(std::uint32_t next) { return add({Node::Star, false, 0, next, 0}); }
  std::uint32_t split(std::uint32_t a, std::uint32_t b) { return add({Node::Split, false, 0, a, b}); }

  std::uint32_t seq(const Seq& items, std::uint32_t next) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) next = item(*it, next);
    return next;
  }

  std::uint32_t item(const Item& it, std::uint32_t next) {
    switch (it.kind) {
      case Item::Literal:
        return literal(it.value, next);
      case Item::Any:
        return add({Node::Any, false, 0, next, 0});
      case Item::Class:
        classes.push_back(it.ranges);
        return add({Node::Class, it.negated, static_cast<char32_t>(classes.size() - 1), next, 0});
      case Item::Star:
        return star(next);
      case Item::RecursivePrefix:  // nothing, "/", or any text ending in "/"
        return split(next, split(literal(U'/', next), star(literal(U'/', next))));
      case Item::RecursiveSuffix:  // "/" then anything
        return literal(U'/', star(next));
      case Item::RecursiveMiddle:  // "/", or "/" any text "/"
        return literal(U'/', split(next, star(literal(U'/', next))));
      case Item::Alternatives: {
        std::uint32_t entry = seq(it.alternatives.back(), next);
        for (std::size_t k = it.alternatives.size() - 1; k-- > 0;) entry = split(seq(it.alternatives[k], next), entry);
        return entry;
      }
    }
    return next;
  }
};

}  // namespace

ExclusionMatcher::ExclusionMatcher() {
  nodes_.push_back({Node::Match, false, 0, 0, 0});
  start_.assign(1, 0);
}

Result<ExclusionMatcher> ExclusionMatcher::compile(const std::vector<std::string>& patterns) {
  ExclusionMatcher m;
  m.nodes_.clear();
  m.nodes_.push_back({Node::Match, false, 0, 0, 0});
  Builder b{m.nodes_, m.classes_};
  std::vector<std::uint32_t> entries;
  for (const auto& p : patterns) {
    auto items = parse_pattern(p);
    if (!items) return fail(Error(fmt::format("Invalid exclusion pattern '{}': {}", p, items.error()), ErrorKind::BadPattern));
    entries.push_back(b.seq(*items, 0));
  }
  m.patterns_ = patterns.size();
  m.words_ = (m.nodes_.size() + 63) / 64;
  std::vector<std::uint64_t> todo(m.words_, 0);
  for (auto e : entries) set_bit(todo.data(), e);
  m.start_.assign(m.words_, 0);
  m.close(todo.data(), m.start_.data());
  return m;
}

// Adds to `out` the consuming nodes (and the match node) reachable without
// reading a character from the nodes marked in `todo`, and clears `todo`.
// Every node points only at nodes built before it, so one sweep from the
// highest index down visits each node at most once: the cost is linear in
// the pattern, however the splits and stars nest.
void ExclusionMatcher::close(std::uint64_t* todo, std::uint64_t* out) const {
  for (std::size_t w = words_; w-- > 0;) {
    while (todo[w] != 0) {
      const unsigned b = 63u - static_cast<unsigned>(std::countl_zero(todo[w]));
      todo[w] &= ~(std::uint64_t{1} << b);
      const std::size_t k = w * 64 + b;
      const Node& n = nodes_[k];
      if (n.kind == Node::Split) {
        set_bit(todo, n.out);
        set_bit(todo, n.out2);
        continue;
      }
      set_bit(out, k);
      if (n.kind == Node::Star) set_bit(todo, n.out);  // a star also matches the empty text
    }
  }
}

bool ExclusionMatcher::step_accepts(const Node& n, char32_t c) const {
  switch (n.kind) {
    case Node::Literal:
      return n.value == c;
    case Node::Any:
    case Node::Star:
      return true;
    case Node::Class: {
      bool in = false;
      for (const auto& r : classes_[n.value])
        if (c >= r.lo && c <= r.hi) {
          in = true;
          break;
        }
      return in != n.negated;
    }
    default:
      return false;
  }
}

ExclusionMatcher::State ExclusionMatcher::start() const { return State{start_}; }

// Runs the whole text from the bit set in `cur`; `next` is scratch of the
// same size. Each character costs time linear in the number of nodes.
// Returns where the final set lies (one of the two buffers).
std::uint64_t* ExclusionMatcher::run_bits(std::uint64_t* cur, std::uint64_t* next, std::string_view text) const {
  std::size_t i = 0;
  while (i < text.size()) {
    bool alive = false;
    for (std::size_t w = 0; w < words_; ++w) alive = alive || cur[w] != 0;
    if (!alive) return cur;
    const char32_t c = next_char(text, i);
    // `next` collects where each node that takes the character leads (a star
    // stays where it is); the closure of that becomes the new `cur`.
    std::fill(next, next + words_, 0);
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = cur[w];
      while (bits) {
        const std::size_t k = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        const Node& n = nodes_[k];
        if (step_accepts(n, c)) set_bit(next, n.kind == Node::Star ? k : n.out);
      }
    }
    std::fill(cur, cur + words_, 0);
    close(next, cur);
  }
  return cur;
}

void ExclusionMatcher::feed(State& state, std::string_view text) const {
  // Walks feed every file name; the usual pattern lists fit the buffers on
  // the stack, so that no name costs an allocation.
  constexpr std::size_t kStackWords = 16;
  if (words_ <= kStackWords) {
    std::uint64_t a[kStackWords];
    std::uint64_t b[kStackWords];
    std::copy_n(state.bits.data(), words_, a);
    const std::uint64_t* out = run_bits(a, b, text);
    std::copy_n(out, words_, state.bits.data());
    return;
  }
  std::vector<std::uint64_t> a(state.bits), b(words_, 0);
  const std::uint64_t* out = run_bits(a.data(), b.data(), text);
  std::copy_n(out, words_, state.bits.data());
}

bool ExclusionMatcher::accepts(const State& state) const { return (state.bits[0] & 1) != 0; }

bool ExclusionMatcher::dead(const State& state) const {
  for (auto b : state.bits)
    if (b) return false;
  return true;
}

bool ExclusionMatcher::matches(std::string_view text) const {
  if (patterns_ == 0) return false;
  // Bad bytes read as the replacement character, one per maximal bad run,
  // exactly as the text form of the path shows them.
  const std::string lossy = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  const std::string_view t = lossy.empty() ? text : std::string_view(lossy);
  constexpr std::size_t kStackWords = 16;
  if (words_ <= kStackWords) {
    std::uint64_t a[kStackWords];
    std::uint64_t b[kStackWords];
    std::copy_n(start_.data(), words_, a);
    return (run_bits(a, b, t)[0] & 1) != 0;
  }
  State s = start();
  feed(s, t);
  return accepts(s);
}

bool ExclusionMatcher::is_excluded(std::string_view path) const {
  if (patterns_ == 0) return false;
  // Invalid bytes read as U+FFFD in the whole-text test (the decoder does that);
  // a component that is not valid text is not tested on its own.
  if (matches(path)) return true;
  std::size_t pos = 0;
  bool first = true;
  if (!path.empty() && path.front() == '/') {
    if (matches("/")) return true;
    pos = 1;
    first = false;
  }
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || (part == "." && !first)) continue;
    first = false;
    if (!is_valid_utf8(part) || part.size() == path.size()) continue;  // the whole text was tested above
    if (matches(part)) return true;
  }
  return false;
}

}  // namespace mossgrove
