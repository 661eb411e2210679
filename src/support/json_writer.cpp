/*
 * Builds JSON text directly in the caller's string as the calls come in. Separators follow from
 * two pieces of state: a stack with one flag per open bracket, and after_key_, which key() sets
 * and the next value clears. Values and opening brackets pass through before_value(), which
 * separates elements, while key() does so for members. A caller must close what it opens,
 * innermost first, and follow a key with one value.
 */
#include "support/json_writer.h"

#include <charconv>

namespace mossgrove {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and taken for a control
    // character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs: for a"b this appends a, then the escape, and the append
    // after the loop adds b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_members_.size(), ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma and indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (pretty_) newline_indent();
}

void JsonWriter::key(std::string_view k) {
  if (!has_members_.empty()) {
    if (has_members_.back()) out_.push_back(',');
    has_members_.back() = true;
  }
  if (pretty_) newline_indent();
  append_json_string(out_, k);
  if (pretty_)
    out_ += ": ";
  else
    out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_members_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had = !has_members_.empty() && has_members_.back();
  if (!has_members_.empty()) has_members_.pop_back();
  // The flag is popped first, so the bracket lines up with its parent's depth.
  if (pretty_ && had) newline_indent();
  out_.push_back(bracket);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

}  // namespace mossgrove
