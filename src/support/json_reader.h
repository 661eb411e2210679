#pragma once

// The strict record reader: reads JSON text straight into records in one
// pass, with no document tree in between.
//
// Strictness is the point. Stored files are read by the same rules every
// time, so a file that reads today reads the same way tomorrow, and a damaged
// file is reported (with line and column) instead of half-read:
//   - only space, tab, line feed and carriage return count as white space;
//   - no comments, no trailing commas, strings must be valid UTF-8 and their
//     \u escapes must pair surrogates;
//   - integers have exact widths; a fraction or exponent is a different type;
//   - null is accepted only where the target is a std::optional;
//   - nothing but white space may follow the record (`finish`).
// The first error ends the read; every error is one text ending in
// " at line L column C".
//
// Declaring a record
// ------------------
// A record is read from an object (keys in any order) or from an array of its
// fields in declaration order. Declare it with a table of fields:
//
//   constexpr JsonField<VersioningSettings> kVersioningFields[] = {
//       json_required<&VersioningSettings::enabled>("enabled"),
//       json_required<&VersioningSettings::max_versions>("max_versions"),
//   };
//   constexpr JsonRecord<VersioningSettings> kVersioning{"VersioningSettings",
//                                                        kVersioningFields};
//
//   Status read_value(JsonReader& in, VersioningSettings& v) {
//     v = VersioningSettings{};           // the values for missing keys
//     return read_record(in, kVersioning, v);
//   }
//
// - `json_required<&R::m>(key)`: the key must be present.
// - `json_default<&R::m>(key)`: a missing key leaves the member as it was
//   before reading began, so start from a record that holds the values for
//   missing keys.
// - A second accepted key form: `.with_alias("otherKey")`. Both forms fill
//   the same field; giving both is a duplicate of the first key.
// - A field with a rule of its own: `JsonField<R>{key, alias, required, fn}`
//   with `Status fn(JsonReader&, R&)`.
// The member's type picks its reader through `read_value(JsonReader&, T&)`:
// bool, std::string, the integer widths, std::optional<T> (null gives none),
// std::vector<T> (a JSON array), and any record type for which a
// `read_value` overload is declared in its own namespace.
//
// Error texts name records as "struct <Name>" (wrong kind of value) and
// "struct <Name> with <N> elements" (array too short); an array with more
// elements than fields is "fewer elements in array". Missing fields are
// reported in declaration order, after the whole object was read.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mossgrove {

class JsonReader;

// Bookkeeping of one object or array being read: whether the next member is
// the first (no comma before it).
struct JsonList {
  bool first = true;
};

class JsonReader {
 public:
  // Deep nesting is refused rather than followed: the reader (and skipping of
  // unknown values) recurses, and an input must never be able to exhaust the
  // stack.
  static constexpr std::size_t kMaxDepth = 128;

  enum class Kind { Null, Bool, Number, String, Object, Array, End, Invalid };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after skipping white space. `End` at the end
  // of the text, `Invalid` at a byte that starts no JSON value.
  Kind peek();

  // Scalars. Each fails with an invalid-type error naming what stands there
  // and `expected`, and with invalid-value for integers out of range.
  Status read_null();
  Status read_bool(bool& out);
  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_u8(std::uint8_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_i64(std::int64_t& out);

  // Reads and discards one well-formed value of any kind.
  Status skip_value();

  // Objects: begin_object() consumes "{" (or fails with an invalid-type
  // error naming `expected`); then next_key() gives each key, unescaped, and
  // true, or false once the closing "}" was consumed. The key view stays
  // valid until the next read. The value after each key must be read or
  // skipped before asking for the next key.
  Status begin_object(JsonList& list, std::string_view expected = "a map");
  Result<bool> next_key(JsonList& list, std::string_view& key);

  // Arrays: begin_array() consumes "["; next_element() gives true when an
  // element follows (to be read next) and false once "]" was consumed.
  Status begin_array(JsonList& list, std::string_view expected = "a sequence");
  Result<bool> next_element(JsonList& list);

  // After the top-level record: only white space may follow.
  Status finish();

  // Byte offset of the next unread byte (after white space when peeked).
  std::size_t offset() const { return pos_; }
  // Byte offset of the opening quote of the key last given by next_key().
  std::size_t key_offset() const { return key_at_; }

  // Error texts, positioned at a byte offset (the current one by default).
  std::string error_at(std::size_t offset, std::string_view message) const;
  std::string error(std::string_view message) const { return error_at(pos_, message); }

  // The invalid-type error for the value that stands next: describes it
  // (consuming a scalar to name it) and names the expectation.
  std::string invalid_type(std::string_view expected);

  // Error texts of the field and record rules, at a given offset.
  std::string missing_field(std::size_t at, std::string_view key) const;
  std::string duplicate_field(std::size_t at, std::string_view key) const;
  std::string invalid_length(std::size_t at, std::size_t length,
                             std::string_view expected) const;
  std::string unknown_variant(std::size_t at, std::string_view text,
                              std::span<const std::string_view> variants) const;

 private:
  // Steps over what stands between the items of an object or array: false
  // at its closing bracket (which leaves it), true when an item follows.
  Result<bool> next_item(JsonList& list, char close, std::string_view eof, std::string_view expected);
  template <class T>
  Status read_unsigned(T& out, std::uint64_t max, std::string_view width);

  void skip_ws();
  Status read_string_raw(std::string& out);
  Result<std::string_view> read_key_view();
  Status scan_number(std::size_t& begin, bool& negative, bool& integral);
  Status enter();
  Status expect_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t key_at_ = 0;
  std::string key_buffer_;
};

// ---- Field tables -------------------------------------------------------

template <class R>
struct JsonField {
  std::string_view key;
  std::string_view alias;  // a second accepted key form, or empty
  bool required = false;
  Status (*read)(JsonReader&, R&) = nullptr;

  constexpr JsonField with_alias(std::string_view other) const {
    JsonField f = *this;
    f.alias = other;
    return f;
  }
  constexpr bool matches(std::string_view k) const {
    return k == key || (!alias.empty() && k == alias);
  }
};

template <class R>
struct JsonRecord {
  std::string_view name;  // "BackupJob": described as "struct BackupJob"
  std::span<const JsonField<R>> fields;
  // The shortest array accepted; by default the position after the last
  // required field. A record may ask for more (every position present).
  std::size_t min_array_length = static_cast<std::size_t>(-1);

  std::size_t array_minimum() const {
    if (min_array_length != static_cast<std::size_t>(-1)) return min_array_length;
    std::size_t n = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required) n = i + 1;
    return n;
  }
};

// Position of the field that a key names, or -1. `hint` is tried first:
// stored records usually list their keys in declaration order.
template <class R>
int find_json_field(std::span<const JsonField<R>> fields, std::string_view key,
                    std::size_t hint = 0) {
  if (hint < fields.size() && fields[hint].matches(key)) return static_cast<int>(hint);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].matches(key)) return static_cast<int>(i);
  return -1;
}

// Value readers of the plain types. Records add their own overloads.
inline Status read_value(JsonReader& in, bool& v) { return in.read_bool(v); }
inline Status read_value(JsonReader& in, std::string& v) { return in.read_string(v); }
inline Status read_value(JsonReader& in, std::uint8_t& v) { return in.read_u8(v); }
inline Status read_value(JsonReader& in, std::uint32_t& v) { return in.read_u32(v); }
inline Status read_value(JsonReader& in, std::uint64_t& v) { return in.read_u64(v); }
inline Status read_value(JsonReader& in, std::int64_t& v) { return in.read_i64(v); }

template <class T>
Status read_value(JsonReader& in, std::optional<T>& v) {
  if (in.peek() == JsonReader::Kind::Null) {
    v.reset();
    return in.read_null();
  }
  T inner{};
  if (auto st = read_value(in, inner); !st) return st;
  v = std::move(inner);
  return {};
}

template <class T>
Status read_value(JsonReader& in, std::vector<T>& v) {
  JsonList list;
  if (auto st = in.begin_array(list); !st) return st;
  v.clear();
  for (;;) {
    auto more = in.next_element(list);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if (auto st = read_value(in, v.emplace_back()); !st) return st;
  }
}

namespace json_detail {
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <auto M>
Status read_member(JsonReader& in, typename member_traits<decltype(M)>::record& r) {
  return read_value(in, r.*M);
}
}  // namespace json_detail

template <auto M>
constexpr JsonField<typename json_detail::member_traits<decltype(M)>::record> json_required(
    std::string_view key) {
  return {key, {}, true, &json_detail::read_member<M>};
}

template <auto M>
constexpr JsonField<typename json_detail::member_traits<decltype(M)>::record> json_default(
    std::string_view key) {
  return {key, {}, false, &json_detail::read_member<M>};
}

// Reads one record at the current place into `out`, which must already hold
// the values for missing keys.
template <class R>
Status read_record(JsonReader& in, const JsonRecord<R>& rec, R& out) {
  const auto fields = rec.fields;
  const JsonReader::Kind kind = in.peek();
  if (kind == JsonReader::Kind::Object) {
    JsonList list;
    if (auto st = in.begin_object(list); !st) return st;
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    std::size_t end_at = 0;
    for (;;) {
      std::string_view key;
      auto more = in.next_key(list, key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        end_at = in.offset() - 1;  // the closing brace
        break;
      }
      const int idx = find_json_field(fields, key, hint);
      if (idx < 0) {
        if (auto st = in.skip_value(); !st) return st;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit)
        return fail(in.duplicate_field(in.key_offset(), fields[static_cast<std::size_t>(idx)].key));
      seen |= bit;
      hint = static_cast<std::size_t>(idx) + 1;
      if (auto st = fields[static_cast<std::size_t>(idx)].read(in, out); !st) return st;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(seen & (std::uint64_t{1} << i)))
        return fail(in.missing_field(end_at, fields[i].key));
    return {};
  }
  if (kind == JsonReader::Kind::Array) {
    JsonList list;
    if (auto st = in.begin_array(list); !st) return st;
    std::size_t count = 0;
    for (;;) {
      auto more = in.next_element(list);
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (count < rec.array_minimum())
          return fail(in.invalid_length(
              in.offset() - 1, count,
              "struct " + std::string(rec.name) + " with " + std::to_string(fields.size()) +
                  " elements"));
        return {};
      }
      if (count == fields.size()) {
        // Name the whole length, as a reader of the file would count it.
        const std::size_t at = in.offset();
        std::size_t length = count;
        for (;;) {
          if (auto st = in.skip_value(); !st) return st;
          ++length;
          auto again = in.next_element(list);
          if (!again) return fail(std::move(again.error()));
          if (!*again) break;
        }
        return fail(in.invalid_length(at, length, "fewer elements in array"));
      }
      if (auto st = fields[count].read(in, out); !st) return st;
      ++count;
    }
  }
  return fail(in.invalid_type("struct " + std::string(rec.name)));
}

// Reads an object whose members are free-form keys (a map rather than a
// record): `on_member(std::string key)` must read or skip the value and give
// a Status; the first error ends the read.
template <class F>
Status read_object_members(JsonReader& in, F&& on_member) {
  JsonList list;
  if (auto st = in.begin_object(list); !st) return st;
  for (;;) {
    std::string_view key;
    auto more = in.next_key(list, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if (auto st = on_member(std::string(key)); !st) return st;
  }
}

// Reads a whole text as one record: the record, then nothing but white space.
template <class R>
Result<R> read_json_text(std::string_view text, const JsonRecord<R>& rec, R initial = R{}) {
  JsonReader in(text);
  if (auto st = read_record(in, rec, initial); !st) return fail(std::move(st.error()));
  if (auto st = in.finish(); !st) return fail(std::move(st.error()));
  return initial;
}

// The message of an unknown enumeration text, without a position: names the
// text and lists the accepted ones in order.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

// Enumerations: a JSON string holding one of the names, or an object with
// exactly one key (the name) whose value is null. `names` are in the order of
// the enumeration's values; gives the index of the name read.
Result<std::size_t> read_json_variant(JsonReader& in, std::span<const std::string_view> names);

}  // namespace mossgrove
