#pragma once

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

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace mossgrove
