/*
 * Walks byte strings as UTF-8 one sequence at a time, and trims, checks or repairs them on top of
 * that walk. One strict decoder decides what counts as a sequence. The walking functions advance
 * by the byte count it returns, and a zero makes them stop, refuse or substitute. Repair also asks
 * how many bad bytes to skip. No state is kept between calls, and a trimmed view still points into
 * the caller's text.
 */
#include "support/text.h"

#include <cstdint>

namespace mossgrove {

namespace {

// Decodes one UTF-8 sequence at text[i]. Returns the number of bytes taken and
// sets cp; 0 means the bytes there are not a valid sequence.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards would pass U+10FFFF, so they
  // end in the final branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) {
    // A truncated sequence: report how far it is valid so the caller can
    // replace the maximal invalid prefix with one U+FFFD.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. By now cp has been
  // written even when 0 is returned, so callers must test the count first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal prefix of an invalid sequence (at least 1), so that
// each maximal invalid subpart becomes one replacement character.
std::size_t invalid_span(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  std::size_t len = 0;
  // These bounds apply to the second byte only. The lead bytes that narrow them would otherwise
  // admit overlong forms (E0, F0), surrogates (ED) or values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Starting at 1 keeps utf8_lossy moving forward. E2 82 41 gives 2, so one replacement is
  // followed by "A"; E0 80 gives 1, and the 80 is then replaced separately.
  std::size_t k = 1;
  for (; k < len && i + k < text.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
  }
  return k;
}

}  // namespace

// The index must be below text.size(), because the first byte is read without a check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  char32_t cp;
  return decode_one(text, i, cp);
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t n = decode_one(text, start, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<std::uint8_t>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    char32_t cp;
    std::size_t n = decode_one(text, p, cp);
    // The sequence must fill the whole tail. For a space followed by a stray 0x80, n is 1 but end
    // - p is 2, so trimming stops and both bytes stay.
    if (n != end - p || !is_unicode_white_space(cp)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Surrogates and values above U+10FFFF are not filtered here; callers pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = decode_one(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_span(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = decode_one(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace mossgrove
