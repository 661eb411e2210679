#pragma once

// The walk that lists the files of a job's source folder, with the job's
// exclusion patterns applied on the way down, and the unfiltered listing of
// every plain file of a tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exclusion.h"

namespace mossgrove {

// One file to back up.
struct SourceFile {
  SourceFile() = default;
  // Without a key it is made here, so that a listing built by hand needs none.
  SourceFile(std::filesystem::path full, std::filesystem::path relative, std::string key_text = {});

  std::filesystem::path full_path;      // the source folder joined with relative_path
  std::filesystem::path relative_path;  // below the source folder; its key text names it everywhere
  std::string key;                      // that key text (paths::relative_key of relative_path), made once
};

// One plain file of a tree, as the unfiltered walk lists it.
struct PlainFile {
  std::string full_path;
  std::string name;  // the file's name, raw bytes
};

// Every plain file below `source` that is not excluded, in walk order (depth
// first, a folder's entries in the order the file system lists them). Links
// inside the tree are neither listed nor followed; what cannot be read is left
// out. A source that is itself a file gives exactly that file. Patterns apply
// as is_excluded_below says.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher);

// The same, and in the same walk the listing that walk_plain_files gives
// (every plain file, no patterns, no device names), appended to
// `all_plain_files` when it is given. A backup run that will scan its source
// for ransomware thus reads the tree once.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                                             std::vector<PlainFile>* all_plain_files);

// What the backup run asks of its walk beyond the listing.
struct SourceWalkExtras {
  // A folder left out with everything below it: the job's destination when it
  // lies inside the source.
  std::optional<std::filesystem::path> skip_folder;
  // Receives each folder that could not be read (path, system text).
  std::vector<std::pair<std::string, std::string>>* errors = nullptr;
};
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                                             std::vector<PlainFile>* all_plain_files, const SourceWalkExtras& extras);

// The walk's exclusion test of one path: the patterns see the path below the
// source folder (whole, and each of its components), and the whole full path.
// Folders above the source never exclude on their own.
bool is_excluded_below(const ExclusionMatcher& matcher, std::string_view full_path, std::string_view relative_path);

// The same walk without patterns: calls `visit` with the full path text and
// the file's name (raw bytes) of every plain file, in walk order.
void walk_plain_files(const std::filesystem::path& source,
                      const std::function<void(const std::string& full_path, std::string_view name)>& visit);

}  // namespace mossgrove
