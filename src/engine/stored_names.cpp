/*
 * Maps source names to stored names and back by their suffixes, working on the text alone and
 * never touching the disk. On the way out, compresses decides from the name and the form, and
 * stored_suffix joins that answer with the encrypt flag. On the way back, stored_layers is given
 * the source name and compares exactly, while guessed_layers and guessed_source_name see just the
 * stored name.
 */
#include "engine/stored_names.h"

namespace mossgrove {

namespace fs = std::filesystem;

std::optional<std::string> file_extension(const fs::path& name) {
  std::string n = name.filename().string();
  // Its last dot is at index 1, so the test below would let it through with an empty extension.
  if (n == "..") return std::nullopt;
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A final dot gives an empty extension, not none: "notes." yields "".
  return n.substr(dot + 1);
}

std::string file_stem(const fs::path& name) {
  std::string n = name.filename().string();
  if (n == "..") return n;
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return n;
  return n.substr(0, dot);
}

bool is_already_compressed(const fs::path& name) {
  auto ext = file_extension(name);
  if (!ext) return false;
  // Only ASCII letters can make one of the listed extensions; other bytes
  // are compared unchanged.
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto e : ALREADY_COMPRESSED_EXTENSIONS)
    if (*ext == e) return true;
  return false;
}

bool compresses(const fs::path& source_name, const StoredForm& form) {
  if (!form.compress) return false;
  // A name that already ends in the suffix we add must get it again, or it
  // would share its stored name with the file named without it.
  if (source_name.native().ends_with(kCompressedSuffix)) return true;
  return !is_already_compressed(source_name);
}

std::string_view stored_suffix(std::string_view source_name, const StoredForm& form) {
  const bool compressed = compresses(fs::path(std::string(source_name)), form);
  // Under compress and encrypt, "a.txt" gets ".zst.enc" but "a.jpg" just ".enc".
  if (compressed) return form.encrypt ? std::string_view(".zst.enc") : kCompressedSuffix;
  return form.encrypt ? kEncryptedSuffix : std::string_view();
}

std::string stored_name(std::string_view source_name, const StoredForm& form) {
  std::string out(source_name);
  out.append(stored_suffix(source_name, form));
  return out;
}

fs::path guessed_source_name(const fs::path& stored) {
  fs::path out = stored;
  // The encryption suffix is outermost, so it goes first: "a.txt.zst.enc" becomes "a.txt.zst",
  // then "a.txt".
  if (file_extension(out) == "enc") out.replace_filename(file_stem(out));
  if (file_extension(out) == "zst") out.replace_filename(file_stem(out));
  return out;
}

std::optional<StoredLayers> stored_layers(std::string_view stored, std::string_view source) {
  if (!stored.starts_with(source)) return std::nullopt;
  // Just the added part counts: "a.zst.zst" for source "a.zst" leaves ".zst", one compressed
  // layer.
  const std::string_view added = stored.substr(source.size());
  if (added.empty()) return StoredLayers{};
  if (added == kCompressedSuffix) return StoredLayers{true, false};
  if (added == kEncryptedSuffix) return StoredLayers{false, true};
  if (added == ".zst.enc") return StoredLayers{true, true};
  return std::nullopt;
}

StoredLayers guessed_layers(std::string_view stored) {
  StoredLayers layers;
  if (stored.ends_with(kEncryptedSuffix)) {
    layers.encrypted = true;
    // Uncovers a ".zst" beneath for the next test; just the local view shrinks.
    stored.remove_suffix(kEncryptedSuffix.size());
  }
  layers.compressed = stored.ends_with(kCompressedSuffix);
  return layers;
}

}  // namespace mossgrove
