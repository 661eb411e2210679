#pragma once

// The walk that lists the files of a job's source folder, with the job's
// exclusion patterns applied on the way down, and the unfiltered listing of
// every plain file of a tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exclusion.h"
#include "support/folder_metadata.h"

namespace mossgrove {

// One file to back up. A run over a home folder holds hundreds of thousands
// of these, so each keeps only the path below the source (and the key after
// it where the two differ) in one block of its own; the source folder's path
// before it is one text shared by every file of a walk.
class SourceFile {
 public:
  SourceFile() = default;
  // Without a key it is made here, so that a listing built by hand needs none.
  SourceFile(const std::filesystem::path& full, const std::filesystem::path& relative, std::string_view key_text = {});
  // As the walk gives it: `relative` is the tail of `full`, `key` its text.
  SourceFile(std::string_view full, std::size_t relative_length, std::string_view key);
  // The file `relative` below `prefix` (the source folder's path and a "/"),
  // which the files of one listing share.
  SourceFile(std::shared_ptr<const std::string> prefix, std::string_view relative, std::string_view key);
  SourceFile(const SourceFile& other);
  SourceFile& operator=(const SourceFile& other);
  SourceFile(SourceFile&&) noexcept = default;
  SourceFile& operator=(SourceFile&&) noexcept = default;

  // Made on each call: the listing keeps no whole path.
  std::string full_text() const;
  std::string_view relative_text() const { return std::string_view(text_.get(), rel_len_); }
  // The key text (paths::relative_key of the relative path) that names the
  // file everywhere: in the manifest, the events and the cloud.
  std::string_view key() const {
    return key_len_ == kKeyIsRelative ? relative_text() : std::string_view(text_.get() + rel_len_ + 1, key_len_);
  }
  std::filesystem::path full_path() const { return std::filesystem::path(full_text()); }
  std::filesystem::path relative_path() const { return std::filesystem::path(relative_text()); }
  // The file's own name, raw bytes.
  std::string_view name() const;

  // Size and modification time as the walk read them; none when it could not
  // (or the file was listed by hand).
  bool stamped() const { return mtime_nsec_ != kUnstamped; }
  std::uint64_t size() const { return size_; }
  std::int64_t mtime_sec() const { return mtime_sec_; }
  std::int64_t mtime_nsec() const { return mtime_nsec_; }
  // The permission bits as the walk read them; none when it did not.
  std::optional<std::uint32_t> mode() const {
    return mode_ & kHasMode ? std::optional<std::uint32_t>(mode_ & 07777) : std::nullopt;
  }
  void set_stamp(std::uint64_t size, std::int64_t mtime_sec, std::int64_t mtime_nsec,
                 std::optional<std::uint32_t> mode = std::nullopt) {
    size_ = size;
    mtime_sec_ = mtime_sec;
    mtime_nsec_ = static_cast<std::uint32_t>(mtime_nsec);
    mode_ = mode ? static_cast<std::uint16_t>((*mode & 07777) | kHasMode) : 0;
  }

 private:
  static constexpr std::uint32_t kUnstamped = ~std::uint32_t{0};
  static constexpr std::uint32_t kKeyIsRelative = ~std::uint32_t{0};
  static constexpr std::uint16_t kHasMode = 0x8000;
  void set_texts(std::string_view relative, std::string_view key);

  // The path before the relative one; the whole full path when the relative
  // path is not its tail (a listing made by hand).
  std::shared_ptr<const std::string> prefix_;
  // The relative text, then a zero byte and the key where it differs.
  std::unique_ptr<char[]> text_;
  std::uint32_t rel_len_ = 0;
  std::uint32_t key_len_ = kKeyIsRelative;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::uint32_t mtime_nsec_ = kUnstamped;
  std::uint16_t mode_ = 0;
  bool prefix_is_full_ = false;
};

// Every plain file of a tree (no patterns, no device names), taken in the
// same walk as the filtered listing of its source. A file both listings hold
// is kept once, in the filtered listing; this one keeps the rest, each with
// its place, so a run over a large tree does not hold every path twice.
class PlainListing {
 public:
  // Calls `visit(full path, name)` for every plain file of the tree in walk
  // order; `listed` is the filtered listing the same walk gave.
  void for_each(const std::vector<SourceFile>& listed,
                const std::function<void(std::string_view full_path, std::string_view name)>& visit) const;
  // A plain file the filtered listing left out: it comes before listed[position].
  void add_unlisted(std::string full_path, std::size_t position);
  // listed[position] is not a plain file of the tree.
  void add_absent(std::size_t position);

 private:
  struct Unlisted {
    std::string full_path;
    std::size_t position;
  };
  std::vector<Unlisted> unlisted_;
  std::vector<std::size_t> absent_;
};

// The permission bits and modification time of the folders that hold the
// listed files, as the walk read them when it opened each: what the backup's
// folders are to get, without looking at each source folder again.
class SourceFolders {
 public:
  struct Stamp {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
    std::uint32_t mode = 0;  // permission bits
  };

  void add(const Stamp& stamp) { stamps_.push_back(stamp); }
  bool empty() const { return stamps_.empty(); }

 private:
  std::vector<Stamp> stamps_;

  template <class Take>
  friend void for_each_source_folder(const SourceFolders* folders, const std::vector<SourceFile>& listed, Take&& take);
};

// Calls `take(folder, stamp)` for each folder below the source that holds a
// file of `listed` (its path below the source, "a/b"), in the order
// each_parent_folder hands them out over the listing. The stamp is null
// where `folders` is none or not the walk's of `listed` (a listing made by
// hand): the caller then looks at the folder itself.
template <class Take>
void for_each_source_folder(const SourceFolders* folders, const std::vector<SourceFile>& listed, Take&& take) {
  std::size_t count = 0;
  std::string_view last;
  if (folders) {
    for (const SourceFile& file : listed)
      each_parent_folder(file.relative_text(), last, [&](std::string_view) { ++count; });
  }
  const bool known = folders && count == folders->stamps_.size();
  std::size_t next = 0;
  last = {};
  for (const SourceFile& file : listed)
    each_parent_folder(file.relative_text(), last, [&](std::string_view folder) {
      take(folder, known ? &folders->stamps_[next++] : static_cast<const SourceFolders::Stamp*>(nullptr));
    });
}

// Every plain file below `source` that is not excluded, in walk order (depth
// first, a folder's entries in the order the file system lists them). Links
// inside the tree are neither listed nor followed; what cannot be read is left
// out. A source that is itself a file gives exactly that file. Patterns apply
// as is_excluded_below says.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher);

// The same, and in the same walk the listing that walk_plain_files gives
// (every plain file, no patterns, no device names), into `all_plain_files`
// (empty before) when it is given. A backup run that will scan its source for
// ransomware thus reads the tree once.
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                                             PlainListing* all_plain_files);

// "Source folder not found: {source}" with its hint: the text for a source
// that is missing or cannot be read, wherever it shows.
std::string source_not_found_text(std::string_view source);

// What the backup run asks of its walk beyond the listing.
struct SourceWalkExtras {
  // A folder left out with everything below it: the job's destination when it
  // lies inside the source.
  std::optional<std::filesystem::path> skip_folder;
  // Receives each folder that could not be read (path, system text).
  std::vector<std::pair<std::string, std::string>>* errors = nullptr;
  // About how many files the listing will hold (the last run's count, say):
  // room for them is made at once instead of growing the listing step by step.
  std::size_t expected_files = 0;
  // Receives the bits and time of each folder that holds a listed file.
  SourceFolders* folders = nullptr;
};
std::vector<SourceFile> collect_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                                             PlainListing* all_plain_files, const SourceWalkExtras& extras);

// The same walk handing each file to `visit` (full path, path below the
// source, name) in walk order as it comes, for a caller that keeps its own
// compact listing.
void walk_source_files(const std::filesystem::path& source, const ExclusionMatcher& matcher,
                       const SourceWalkExtras& extras,
                       const std::function<void(const std::string& full_path, std::string_view relative_path,
                                                std::string_view name)>& visit);

// The walk's exclusion test of one path: the patterns see the path below the
// source folder (whole, and each of its components), and the whole full path.
// Folders above the source never exclude on their own.
bool is_excluded_below(const ExclusionMatcher& matcher, std::string_view full_path, std::string_view relative_path);

// The same walk without patterns: calls `visit` with the full path text and
// the file's name (raw bytes) of every plain file, in walk order.
void walk_plain_files(const std::filesystem::path& source,
                      const std::function<void(const std::string& full_path, std::string_view name)>& visit);

}  // namespace mossgrove
