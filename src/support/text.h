#pragma once

// Small text rules shared across the program: UTF-8 decoding and checking,
// Unicode white space, Base64 digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace mossgrove {

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text with leading and trailing Unicode White_Space removed. The input is
// UTF-8; invalid bytes count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence at text[i] (1 for ASCII), or 0 when
// the bytes there are not one: overlong forms, encoded surrogates, values
// above U+10FFFF and sequences cut short are all refused.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The value of one digit of the standard Base64 alphabet, or -1.
int base64_digit(char c);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace mossgrove
