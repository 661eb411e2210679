#pragma once

// What the quick scans of JSON text share with the record reader: where a
// string's plain bytes end, and, for scans that only look at the structure
// (a manifest cut into pieces, a command's nesting depth), whether a byte is
// inside a string, so that a bracket or comma in a file name is never taken
// for one of the text's own.

#include <cstddef>
#include <string_view>

namespace mossgrove {

// The position of the first byte from `pos` on that ends a run of plain
// string bytes: a quote, a backslash, a control byte or a byte of a
// multi-byte UTF-8 sequence (or the end of the text).
inline std::size_t plain_string_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos;
  }
  return pos;
}

// Follows the strings of a JSON text fed to it one byte at a time.
class JsonStringTracker {
 public:
  enum class Byte {
    Outside,  // part of the structure: the caller looks at it
    Opens,    // the quote that opens a string
    Inside,   // inside a string, escapes included
    Closes,   // the quote that closes a string
  };

  Byte next(char c) {
    if (!in_string_) {
      if (c != '"') return Byte::Outside;
      in_string_ = true;
      return Byte::Opens;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      return Byte::Closes;
    }
    return Byte::Inside;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace mossgrove
