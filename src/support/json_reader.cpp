/*
 * Pulls typed values out of a JSON text one at a time, without building a tree. A value read
 * starts with peek, which skips white space and classifies the next byte; the scanners then check
 * the grammar and advance the shared position, and invalid_type words the error when the kind is
 * wrong. Objects and arrays take a begin call, then next_key or next_element until it gives false,
 * with the value read or skipped between calls. After an error the position stays wherever the
 * scan stopped, so reading cannot simply go on.
 */
#include "support/json_reader.h"

#include <utility>

#include <fmt/format.h>

#include "support/json_scan.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace mossgrove {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string as it appears inside an error text: as JSON would write it.
std::string quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Judges by the first byte and consumes nothing but white space: `nul` counts as Null here and
// fails later in expect_literal. Callers rely on pos_ standing at the value's first byte
// afterwards.
JsonReader::Kind JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return Kind::Invalid;
  }
}

std::string JsonReader::error_at(std::size_t offset, std::string_view message) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters, not bytes: continuation bytes of a UTF-8
  // sequence do not advance it.
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonReader::missing_field(std::size_t at, std::string_view key) const {
  return error_at(at, fmt::format("missing field `{}`", key));
}

std::string JsonReader::duplicate_field(std::size_t at, std::string_view key) const {
  return error_at(at, fmt::format("duplicate field `{}`", key));
}

std::string JsonReader::invalid_length(std::size_t at, std::size_t length,
                                       std::string_view expected) const {
  return error_at(at, fmt::format("invalid length {}, expected {}", length, expected));
}

std::string unknown_variant_message(std::string_view text,
                                   std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

std::string JsonReader::unknown_variant(std::size_t at, std::string_view text,
                                        std::span<const std::string_view> variants) const {
  return error_at(at, unknown_variant_message(text, variants));
}

// substr stops at the end of the text, so a cut-off word is a mismatch and not a read past the
// end. Only the word itself is compared: in `nullx` the `x` is left for the next read to refuse.
// On failure pos_ does not move.
Status JsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail(error("expected value"));
  pos_ += word.size();
  return {};
}

// The level is given back in next_item when the closing bracket is consumed, so a container must
// be read to its end for the count to stay right. The limit also bounds the recursion of
// skip_value.
Status JsonReader::enter() {
  if (depth_ >= kMaxDepth) return fail(error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Needs pos_ on a `-` or a digit, as peek() == Kind::Number ensures, since the first byte is read
// without a bounds check. The number is only delimited here, from `begin` to the new pos_; the
// callers convert it. `integral` tells of the spelling, not the value: `1.0` and `1e2` both clear
// it.
Status JsonReader::scan_number(std::size_t& begin, bool& negative, bool& integral) {
  begin = pos_;
  negative = false;
  integral = true;
  const std::size_t n = text_.size();
  auto digit = [&](std::size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit(pos_)) return fail(error("invalid number"));
  // JSON allows no leading zeros, so a zero ends the integer part: `012` scans as `0`, and the
  // `12` left behind is refused by whatever reads next.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit(pos_)) return fail(error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return fail(error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  return {};
}

// Reads the string at pos_ (which holds its opening quote), appending the
// unescaped text to `out` when given, or only checking it.
static Status scan_string_impl(JsonReader& self, std::string_view text, std::size_t& pos,
                               std::string* out) {
  const std::size_t n = text.size();
  ++pos;  // opening quote
  for (;;) {
    const std::size_t start = pos;
    // The run of ordinary bytes is copied in one piece, and the tests below sort out what ended
    // it. A byte that passes them is taken for a backslash without a check, so the run must not
    // end on any other ordinary byte.
    pos = plain_string_run_end(text, pos);
    if (out) out->append(text.data() + start, pos - start);
    if (pos >= n) return fail(self.error_at(pos, "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return {};
    }
    if (c < 0x20)
      return fail(
          self.error_at(pos, "control character (\\u0000-\\u001F) found while parsing a string"));
    // A non-ASCII character is validated and copied whole; length 0 stands for a malformed
    // sequence.
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, pos);
      if (len == 0) return fail(self.error_at(pos, "invalid UTF-8 in string"));
      if (out) out->append(text.data() + pos, len);
      pos += len;
      continue;
    }
    // A backslash escape.
    const std::size_t esc_at = pos;
    ++pos;
    if (pos >= n) return fail(self.error_at(pos, "EOF while parsing a string"));
    const char e = text[pos++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(self.error_at(esc_at, "invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Reads exactly four hex digits without moving pos, 4 bits a step: `00e9` goes through 0, 0,
    // 0xE to 0xE9. On failure `v` may hold a partial value, so it must not be used.
    auto hex4 = [&](std::size_t at, char32_t& v) -> bool {
      if (at + 4 > n) return false;
      v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit(text[at + k]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      return true;
    };
    char32_t cp;
    if (!hex4(pos, cp)) return fail(self.error_at(esc_at, "invalid escape"));
    pos += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return fail(self.error_at(esc_at, "lone trailing surrogate in hex escape"));
    // Characters above U+FFFF are written as two escapes, and the second half must follow at once.
    // The length test comes first so that the two bytes after it can be indexed.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (pos + 2 > n || text[pos] != '\\' || text[pos + 1] != 'u' || !hex4(pos + 2, low) ||
          low < 0xDC00 || low > 0xDFFF)
        return fail(self.error_at(esc_at, "lone leading surrogate in hex escape"));
      pos += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// Appends to `out`, so a caller that reuses a string has to clear it first.
Status JsonReader::read_string_raw(std::string& out) {
  return scan_string_impl(*this, text_, pos_, &out);
}

// Needs pos_ on the opening quote. A view into key_buffer_ lasts only until the next key that
// needs unescaping, which may belong to a nested object; copy the key if it is needed beyond that.
Result<std::string_view> JsonReader::read_key_view() {
  // Keys are almost always plain ASCII without escapes: hand out a view of
  // the text itself and copy only when unescaping is needed.
  const std::size_t start = pos_ + 1;
  // With pos_ at 0 in `"size":` the run goes from 1 to 5, the view covers the 4 bytes between, and
  // pos_ becomes 6, just past the closing quote.
  const std::size_t i = plain_string_run_end(text_, start);
  if (i < text_.size() && text_[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  // The quick scan has not moved pos_, so the full scan starts again at the opening quote and also
  // reports the errors.
  key_buffer_.clear();
  if (auto st = read_string_raw(key_buffer_); !st) return fail(std::move(st.error()));
  return std::string_view(key_buffer_);
}

// Scans a scalar in order to name it in the message, so pos_ moves past it. If the value is itself
// malformed, its syntax error is returned in place of the type mismatch. Objects and arrays are
// named without being read.
std::string JsonReader::invalid_type(std::string_view expected) {
  const Kind kind = peek();
  // Kept before the value is scanned, so that the error points at its start and not its end.
  const std::size_t at = pos_;
  std::string found;
  switch (kind) {
    case Kind::End: return error("EOF while parsing a value");
    case Kind::Invalid: return error("expected value");
    case Kind::Object: found = "map"; break;
    case Kind::Array: found = "sequence"; break;
    case Kind::Null:
      if (auto st = expect_literal("null"); !st) return st.error();
      found = "null";
      break;
    case Kind::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto st = expect_literal(t ? "true" : "false"); !st) return st.error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      std::size_t begin;
      bool negative, integral;
      if (auto st = scan_number(begin, negative, integral); !st) return st.error();
      found = fmt::format("{} `{}`", integral ? "integer" : "floating point",
                          text_.substr(begin, pos_ - begin));
      break;
    }
    case Kind::String: {
      std::string s;
      if (auto st = read_string_raw(s); !st) return st.error();
      found = "string " + quoted(s);
      break;
    }
  }
  return error_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

Status JsonReader::read_null() {
  if (peek() != Kind::Null) return fail(invalid_type("null"));
  return expect_literal("null");
}

Status JsonReader::read_bool(bool& out) {
  if (peek() != Kind::Bool) return fail(invalid_type("a boolean"));
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

// On a wrong type `out` keeps its old content; on a string that breaks off it holds the part read
// so far.
Status JsonReader::read_string(std::string& out, std::string_view expected) {
  if (peek() != Kind::String) return fail(invalid_type(expected));
  out.clear();
  return read_string_raw(out);
}

// `max` has to be the largest value of T, which makes the final cast lossless. `out` is written
// only on success.
template <class T>
Status JsonReader::read_unsigned(T& out, std::uint64_t max, std::string_view width) {
  if (peek() != Kind::Number) return fail(invalid_type(width));
  std::size_t begin;
  bool negative, integral;
  if (auto st = scan_number(begin, negative, integral); !st) return st;
  const std::string_view digits = text_.substr(begin, pos_ - begin);
  if (!integral)
    return fail(error_at(
        begin, fmt::format("invalid type: floating point `{}`, expected {}", digits, width)));
  std::uint64_t v = 0;
  // A minus sign counts as out of range from the start, so even `-0` is refused.
  bool overflow = negative;
  for (char c : digits) {
    if (overflow || c == '-') continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d could wrap. With max 255 and v 25, the digit 5
    // gives (255 - 5) / 10 = 25 and passes, while 6 gives 24 and overflows.
    if (v > (max - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow)
    return fail(error_at(begin,
                         fmt::format("invalid value: integer `{}`, expected {}", digits, width)));
  out = static_cast<T>(v);
  return {};
}

Status JsonReader::read_u8(std::uint8_t& out) { return read_unsigned(out, 0xFF, "u8"); }
Status JsonReader::read_u32(std::uint32_t& out) {
  return read_unsigned(out, 0xFFFFFFFFull, "u32");
}
Status JsonReader::read_u64(std::uint64_t& out) {
  return read_unsigned(out, ~std::uint64_t{0}, "u64");
}

Status JsonReader::read_i64(std::int64_t& out) {
  if (peek() != Kind::Number) return fail(invalid_type("i64"));
  std::size_t begin;
  bool negative, integral;
  if (auto st = scan_number(begin, negative, integral); !st) return st;
  const std::string_view digits = text_.substr(begin, pos_ - begin);
  if (!integral)
    return fail(error_at(
        begin, fmt::format("invalid type: floating point `{}`, expected i64", digits)));
  // The magnitude may reach 2^63 for a negative number.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : digits.substr(negative ? 1 : 0)) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The same test as in read_unsigned, against a limit that depends on the sign:
    // 9223372036854775808 passes after a minus and fails without one.
    if (v > (limit - d) / 10)
      return fail(error_at(
          begin, fmt::format("invalid value: integer `{}`, expected i64", digits)));
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic keeps the lowest value reachable: for v = 2^63 a signed
  // negation would overflow, while 0 - v wraps to the bit pattern of -2^63.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {};
}

// `list` carries the state of this one container between calls, so a nested container needs its
// own.
Status JsonReader::begin_object(JsonList& list, std::string_view expected) {
  if (peek() != Kind::Object) return fail(invalid_type(expected));
  if (auto st = enter(); !st) return st;
  ++pos_;
  list.first = true;
  return {};
}

// Steps to the next item and leaves pos_ on its first byte. For `[1,2]` the first call gives true
// at `1`, the second takes the comma and stops at `2`, and the third consumes `]` and gives false.
// The previous item must have been read completely. After false, another call with the same list
// would eat into the enclosing container.
Result<bool> JsonReader::next_item(JsonList& list, char close, std::string_view eof, std::string_view expected) {
  skip_ws();
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail(error(eof));
  const bool first = std::exchange(list.first, false);
  // Tested before `first` is looked at, so that an empty container ends on the first call. The
  // level taken by enter() is given back here.
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (text_[pos_] != ',') return fail(error(expected));
  ++pos_;
  skip_ws();
  if (pos_ >= n) return fail(error(eof));
  // A closing bracket is valid before a comma but not after one, hence this second test.
  if (text_[pos_] == close) return fail(error("trailing comma"));
  return true;
}

// Leaves pos_ just after the colon, so the caller must read or skip the value before asking for
// another key. Repeated keys are not noticed here; the caller has to track them.
Result<bool> JsonReader::next_key(JsonList& list, std::string_view& key) {
  auto more = next_item(list, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more || !*more) return more;
  const std::size_t n = text_.size();
  // Indexing needs no bounds check: next_item gives true only with a byte at pos_.
  if (text_[pos_] != '"') return fail(error("key must be a string"));
  // Remembered for errors about the key itself. Reading a nested object overwrites it, so it has
  // to be used before the value is read.
  key_at_ = pos_;
  auto k = read_key_view();
  if (!k) return fail(std::move(k.error()));
  key = *k;
  skip_ws();
  if (pos_ >= n) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error("expected `:`"));
  ++pos_;
  return true;
}

Status JsonReader::begin_array(JsonList& list, std::string_view expected) {
  if (peek() != Kind::Array) return fail(invalid_type(expected));
  if (auto st = enter(); !st) return st;
  ++pos_;
  list.first = true;
  return {};
}

Result<bool> JsonReader::next_element(JsonList& list) {
  return next_item(list, ']', "EOF while parsing a list", "expected `,` or `]`");
}

// Checks the skipped value's grammar as strictly as a read would, so malformed text is an error
// even in a field nobody wants. Containers recurse, no deeper than enter() allows.
Status JsonReader::skip_value() {
  switch (peek()) {
    case Kind::End: return fail(error("EOF while parsing a value"));
    case Kind::Invalid: return fail(error("expected value"));
    case Kind::Null: return expect_literal("null");
    case Kind::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::Number: {
      std::size_t begin;
      bool negative, integral;
      return scan_number(begin, negative, integral);
    }
    // With no output string the escapes and UTF-8 are still checked, but nothing is copied.
    case Kind::String: return scan_string_impl(*this, text_, pos_, nullptr);
    case Kind::Object: {
      JsonList list;
      if (auto st = begin_object(list); !st) return st;
      for (;;) {
        std::string_view key;
        auto more = next_key(list, key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
    case Kind::Array: {
      JsonList list;
      if (auto st = begin_array(list); !st) return st;
      for (;;) {
        auto more = next_element(list);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
  }
  return fail(error("expected value"));
}

// To be called after the outermost value: the readers stop at its end, so `1 2` would otherwise
// pass as `1`.
Status JsonReader::finish() {
  skip_ws();
  if (pos_ != text_.size()) return fail(error("trailing characters"));
  return {};
}

// Takes a variant either as a string or as an object with that name as its one key and null as its
// value: with names `a` and `b`, both `"b"` and `{"b": null}` give 1. The result is an index into
// `names`, the first one if a name occurs twice.
Result<std::size_t> read_json_variant(JsonReader& in, std::span<const std::string_view> names) {
  auto find = [&](std::string_view s) -> int {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<int>(i);
    return -1;
  };
  const JsonReader::Kind kind = in.peek();
  // Taken after peek has skipped the white space, so errors point at the value itself.
  const std::size_t at = in.offset();
  if (kind == JsonReader::Kind::String) {
    std::string s;
    if (auto st = in.read_string(s); !st) return fail(std::move(st.error()));
    const int i = find(s);
    if (i < 0) return fail(in.unknown_variant(at, s, names));
    return static_cast<std::size_t>(i);
  }
  if (kind == JsonReader::Kind::Object) {
    JsonList list;
    if (auto st = in.begin_object(list); !st) return fail(std::move(st.error()));
    std::string_view key;
    auto more = in.next_key(list, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more)
      return fail(in.error_at(at, "invalid value: empty map, expected map with a single key"));
    // Looked up before reading on, because the next key read may overwrite what `key` views.
    const int i = find(key);
    if (i < 0) return fail(in.unknown_variant(in.key_offset(), key, names));
    // Tested separately so that the message says "unit"; read_null would say "null".
    if (in.peek() != JsonReader::Kind::Null) return fail(in.invalid_type("unit"));
    if (auto st = in.read_null(); !st) return fail(std::move(st.error()));
    // This call is needed even though no further key is wanted: it consumes the closing brace and
    // gives the nesting level back.
    more = in.next_key(list, key);
    if (!more) return fail(std::move(more.error()));
    if (*more)
      return fail(in.error_at(
          in.key_offset(), "invalid value: map with more than one key, expected map with a single key"));
    return static_cast<std::size_t>(i);
  }
  return fail(in.invalid_type("variant identifier"));
}

}  // namespace mossgrove
