#pragma once

// How a source file is named in the backup folder. A plain copy keeps the
// source's name; a compressed copy adds ".zst", an encrypted one ".enc" (after
// ".zst" when both). Files of a format that is compressed already are not
// compressed again, except those whose name ends in ".zst" themselves: those
// are compressed like any other, so that "notes" and "notes.zst" never meet
// under one stored name. With that exception the mapping is one-to-one under
// any one setting, and the manifest records the stored name of every file
// whose stored name differs from its key, so restore maps names back through
// the manifest. Suffix guessing is only for backups whose manifest predates
// that record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mossgrove {

inline constexpr std::string_view kCompressedSuffix = ".zst";
inline constexpr std::string_view kEncryptedSuffix = ".enc";

// The extensions of formats that are compressed already, lower case.
inline constexpr std::string_view ALREADY_COMPRESSED_EXTENSIONS[] = {
    "gz", "7z",  "xz",  "br",  "jpg", "png", "gif", "mp4", "mkv",  "avi",
    "mp3", "zip", "rar", "zst", "bz2", "lz4", "jpeg", "webp", "flac"};

// The extension of a file name: the text after its last dot. None for a name
// without a dot, a name whose only dot is its first character, and "..".
std::optional<std::string> file_extension(const std::filesystem::path& name);
// The file name without its extension and that extension's dot.
std::string file_stem(const std::filesystem::path& name);

// Whether the name's extension (ASCII case ignored) is one of the above.
bool is_already_compressed(const std::filesystem::path& name);

// How a run stores its files.
struct StoredForm {
  bool compress = false;
  bool encrypt = false;
};

// Whether a source file of this name gets compressed under `form`.
bool compresses(const std::filesystem::path& source_name, const StoredForm& form);

// What the stored name of a source file of this name adds to its base: "",
// ".zst", ".enc" or ".zst.enc".
std::string_view stored_suffix(std::string_view source_name, const StoredForm& form);

// The stored name (a relative path or a key text) of a source name.
std::string stored_name(std::string_view source_name, const StoredForm& form);

// Every name a source file may have been stored under by any setting: plain,
// ".zst", ".enc" and ".zst.enc".
inline constexpr std::string_view kStoredSuffixes[] = {"", ".zst", ".enc", ".zst.enc"};

// The source name guessed from a stored name alone: a final ".enc", then a
// final ".zst" removed (case-sensitive). Only for backups whose manifest does
// not record stored names.
std::filesystem::path guessed_source_name(const std::filesystem::path& stored);

// How a stored file must be read back: what the suffixes of its stored name
// (beyond the source name's own) say.
struct StoredLayers {
  bool compressed = false;
  bool encrypted = false;
};
// The layers of `stored` given the source name it belongs to; none when
// `stored` is not the source name with one of kStoredSuffixes.
std::optional<StoredLayers> stored_layers(std::string_view stored, std::string_view source);
// The layers the suffixes of a stored name suggest when nothing else is known.
StoredLayers guessed_layers(std::string_view stored);

}  // namespace mossgrove
