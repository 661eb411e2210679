#pragma once

// The record writer: appends JSON text to one growing buffer, in one of two
// layouts that stored files and command results depend on byte for byte.
//
//   Compact: no white space at all; "," between members and elements, ":"
//            between key and value.
//   Pretty:  every member or element on a line of its own, indented two
//            spaces per enclosing object or array; ": " after a key; an
//            empty object or array stays "{}" / "[]"; no line break after
//            the last closing bracket.
//
// Strings escape only what JSON requires: \" and \\, the short escapes
// \b \t \n \f \r, \u00xx (lower-case hex) for the other control characters;
// everything else, "/" and non-ASCII included, goes out as its UTF-8 bytes.
//
// A record writes itself with one function for both layouts:
//
//   void write_value(JsonWriter& w, const VersioningSettings& v) {
//     w.begin_object();
//     w.member("enabled", v.enabled);
//     w.member("max_versions", v.max_versions);
//     w.end_object();
//   }
//
// `member` and `element` pick the writer of the value's type through
// `write_value(JsonWriter&, const T&)`: bool, texts, integers,
// std::optional<T> (none as null), std::vector<T> (an array), and any record
// with a `write_value` overload in its own namespace.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgrove {

enum class JsonLayout { Compact, Pretty };

// Appends `s` as a JSON string (with its quotes) to `out`.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Inside an object: the key of the member whose value is written next.
  void key(std::string_view k);

  // Scalars, as a member's value, an element or the whole text.
  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);

  template <class T>
  void member(std::string_view k, const T& v);
  template <class T>
  void element(const T& v);

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and line break before a value that stands as an element.
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, const char* v) { w.string(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void write_value(JsonWriter& w, T v) {
  w.unsigned_integer(v);
}
template <std::signed_integral T>
void write_value(JsonWriter& w, T v) {
  w.signed_integer(v);
}

template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) w.element(e);
  w.end_array();
}

template <class T>
void JsonWriter::member(std::string_view k, const T& v) {
  key(k);
  write_value(*this, v);
}

template <class T>
void JsonWriter::element(const T& v) {
  write_value(*this, v);
}

// The whole text of one value in a layout.
template <class T>
std::string to_json_text(const T& v, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  write_value(w, v);
  return out;
}

}  // namespace mossgrove
