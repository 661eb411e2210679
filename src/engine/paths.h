#pragma once

// The path-text rules of the platform in one place: how a path below a folder
// becomes a key text (manifest keys, names below a destination, cloud names),
// how such a key is joined back under a folder without leaving it, and which
// file names the platform reserves.
//
// On Linux the separator is "/", names are case-sensitive and no file name is
// reserved. A Windows build would change this module and nothing else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mossgrove::paths {

// The separator that keys use between folders.
inline constexpr char kKeySeparator = '/';

// Whether the platform refuses files named like a device ("CON", "LPT1", ...).
#ifdef _WIN32
inline constexpr bool kPlatformReservesDeviceNames = true;
#else
inline constexpr bool kPlatformReservesDeviceNames = false;
#endif

// A path in plain form: lexically normal and without a trailing separator,
// so that "/mnt/usb/./" and "/mnt/usb" compare equal. Nothing is looked up on
// disk; the root stays "/".
std::filesystem::path plain(const std::filesystem::path& p);

// The text of a path, every byte sequence that is not valid UTF-8 replaced by
// U+FFFD.
std::string lossy_text(const std::filesystem::path& p);

// The key of a path relative to a folder: its components joined with "/",
// no leading separator. A path that is valid UTF-8 is its own key. In any
// other path each byte that starts no valid UTF-8 sequence is written as a
// NUL character followed by its two lower-case hex digits: no file name holds
// a NUL, so the key can be mistaken for no other path and maps back to the
// exact bytes (names that differ only in such bytes keep their own keys).
std::string relative_key(const std::filesystem::path& relative);

// The folder part of a key (a relative path joined with "/"): "" at the top.
std::string_view parent_key(std::string_view key);

// The bytes of the path a key names (the inverse of relative_key); none for a
// key whose escapes are malformed.
std::optional<std::string> key_bytes(std::string_view key);

// A key as people read it (events, answers, logs): escaped bytes shown as
// U+FFFD, like lossy_text of the path it names.
std::string key_text(std::string_view key);

// A path's final component as lossy text; empty when it has none.
std::string file_name_text(const std::filesystem::path& p);

// Joins a key under a folder (its escaped bytes restored), but only when the
// result stays inside it: the key must be relative, name at least one
// component, hold no ".." component, no NUL byte and no malformed escape. Gives none otherwise, so a damaged or hostile key is never
// opened.
std::optional<std::filesystem::path> join_key_under(const std::filesystem::path& folder, std::string_view key);

// Whether a file name, upper-cased, is one of the 22 device names that Windows
// reserves: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9. The whole name is
// compared, so "con.txt", "COM0" and "LPT10" are not reserved.
bool is_reserved_device_name(std::string_view file_name);

// The part of a destination folder that must already exist before a backup
// may create the rest: for a folder on removable media the mount folder
// ("/media/<user>/<name>", "/run/media/<user>/<name>", "/mnt/<name>"), so an
// unplugged drive is reported instead of the folder being made on the system
// disk; otherwise the first component ("/data" of "/data/x", "backups" of
// "backups/x", "." or ".."). None for an empty path.
std::optional<std::filesystem::path> destination_drive_component(const std::filesystem::path& destination);

}  // namespace mossgrove::paths
