/*
 * Converts between filesystem paths and the text keys that name them, and applies the rules for
 * joining keys, device names and drive folders. Everything here works on the text of a path alone,
 * without touching the disk. Escapes written when a key is made are undone by one decoder, which
 * both the display text and the joining step go through, so a change to the escape form must be
 * made on both sides.
 */
#include "engine/paths.h"

#include <array>
#include <string>
#include <vector>

#include "support/text.h"

namespace mossgrove::paths {

namespace fs = std::filesystem;

fs::path plain(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalising "/mnt/usb/./" leaves "/mnt/usb/", whose last component is empty; its parent is
  // "/mnt/usb". The root has no relative part and is left alone.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

std::string lossy_text(const fs::path& p) { return utf8_lossy(p.native()); }

// The view points into the given key and lives no longer than it does. "a/b/c" gives "a/b".
std::string_view parent_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

std::string relative_key(const fs::path& relative) {
  // Relative paths built by our walks hold no "." or empty parts; the generic
  // form already uses "/" on this platform.
  std::string key;
  for (const auto& part : relative) {
    const auto& n = part.native();
    // Iterating a path yields "/" for its root and an empty part for a trailing separator; neither
    // belongs in a key.
    if (n.empty() || n == "/") continue;
    if (!key.empty()) key.push_back(kKeySeparator);
    key += n;
  }
  if (is_valid_utf8(key)) return key;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(key.size() + 8);
  for (std::size_t i = 0; i < key.size();) {
    // A length of 0 means no valid sequence starts here, and just that one byte is escaped before
    // trying again at the next.
    if (const std::size_t n = utf8_sequence_length(key, i); n > 0) {
      escaped.append(key, i, n);
      i += n;
      continue;
    }
    // Unsigned, so that a byte above 127 gives a valid index: 0xE9 becomes NUL, "e", "9".
    const auto byte = static_cast<unsigned char>(key[i++]);
    escaped.push_back('\0');
    escaped.push_back(kHex[byte >> 4]);
    escaped.push_back(kHex[byte & 15]);
  }
  return escaped;
}

// Only lower-case digits are accepted, as relative_key writes them. The decoded bytes may include
// "/" or NUL, so they need their own checks before use as a path.
std::optional<std::string> key_bytes(std::string_view key) {
  if (key.find('\0') == std::string_view::npos) return std::string(key);
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\0') {
      out.push_back(key[i]);
      continue;
    }
    // Two digits must still follow the NUL.
    if (i + 2 >= key.size()) return std::nullopt;
    const int hi = digit(key[i + 1]), lo = digit(key[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string key_text(std::string_view key) {
  if (key.find('\0') == std::string_view::npos) return std::string(key);
  auto bytes = key_bytes(key);
  // A malformed key is shown as it stands, so there is still something to print.
  return utf8_lossy(bytes ? *bytes : std::string(key));
}

std::string file_name_text(const fs::path& p) { return utf8_lossy(p.filename().native()); }

std::optional<fs::path> join_key_under(const fs::path& folder, std::string_view escaped) {
  // Decoding comes first so that the checks below see the real bytes: a ".." or "/" spelled with
  // escapes is caught as well.
  const auto bytes = key_bytes(escaped);
  if (!bytes) return std::nullopt;
  const std::string_view key = *bytes;
  // Joining an absolute path would replace the folder altogether.
  if (key.empty() || key.front() == kKeySeparator) return std::nullopt;
  // System calls end a path at the first NUL, so the name opened would be shorter than the one
  // checked.
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  bool any = false;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find(kKeySeparator, start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    // Whole parts are compared, so a name like "..a" passes.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") any = true;
    start = end + 1;
  }
  // Keys such as "." or "./." would name the folder itself.
  if (!any) return std::nullopt;
  return folder / fs::path(std::string(key));
}

bool is_reserved_device_name(std::string_view file_name) {
  // The names are ASCII. No character outside ASCII upper-cases to one of
  // their letters (only U+0131 and U+017F reach ASCII, as I and S), so an
  // ASCII upper-casing gives the same verdict as a full Unicode one.
  if (file_name.size() < 3 || file_name.size() > 4) return false;
  std::string up(file_name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  if (up.size() == 3) {
    for (auto n : kPlain)
      if (up == n) return true;
    return false;
  }
  // "com1" passes as COM1; the digit 0 is left out.
  const std::string_view stem(up.data(), 3);
  return (stem == "COM" || stem == "LPT") && up[3] >= '1' && up[3] <= '9';
}

std::optional<fs::path> destination_drive_component(const fs::path& destination) {
  std::vector<std::string> names;
  for (const auto& part : destination) {
    const auto& n = part.native();
    if (n.empty() || n == "/") continue;
    names.push_back(n);
  }
  const bool absolute = destination.is_absolute();
  if (!absolute) {
    if (names.empty()) return std::nullopt;
    return fs::path(names.front());
  }
  // The count is capped by the names present, so "/" alone gives "/".
  auto prefix = [&](std::size_t count) {
    fs::path p("/");
    for (std::size_t i = 0; i < count && i < names.size(); ++i) p /= names[i];
    return p;
  };
  // Mount roots of removable media: the mount folder is the drive.
  if (names.size() >= 3 && names[0] == "media") return prefix(3);
  if (names.size() >= 4 && names[0] == "run" && names[1] == "media") return prefix(4);
  if (names.size() >= 2 && names[0] == "mnt") return prefix(2);
  return prefix(1);
}

}  // namespace mossgrove::paths
