#include "engine/job_folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A folder as the file system sees it: its absolute path with links, "." and
// ".." resolved as far as it exists (the rest compared as written, nothing
// created), and the identities of the folder and of each existing folder
// above it.
struct Place {
  fs::path path;
  std::optional<FileId> self;
  std::vector<FileId> above;
};

Place place_of(std::string_view text) {
  Place place;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) p = fs::path(text);
  fs::path resolved = fs::weakly_canonical(p, ec);
  place.path = (ec ? p : resolved).lexically_normal();
  if (place.path.has_relative_path() && place.path.filename().empty()) place.path = place.path.parent_path();
  place.self = file_id(place.path);
  for (fs::path up = place.path; up.has_relative_path();) {
    up = up.parent_path();
    if (auto id = file_id(up)) place.above.push_back(*id);
  }
  return place;
}

// Whether `inner` lies strictly below `outer`, whole components compared.
bool below_by_name(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool same_place(const Place& a, const Place& b) {
  if (a.path == b.path) return true;
  return a.self && b.self && *a.self == *b.self;
}

// Whether `inner` lies below `outer`, by name or through a link or bind
// mount of `outer` or of a folder above `inner`.
bool below(const Place& inner, const Place& outer) {
  if (below_by_name(inner.path, outer.path)) return true;
  if (!outer.self) return false;
  for (const auto& id : inner.above)
    if (id == *outer.self) return true;
  return false;
}

}  // namespace

std::string destination_holds_source_text(std::string_view destination, std::string_view source) {
  return "The destination folder " + std::string(destination) + " holds the source folder " + std::string(source) +
         ": a backup there would write over the files it backs up.\n\n"
         "Choose a destination that is neither the source nor a folder above it.";
}

std::string destination_in_use_text(std::string_view other_job_name) {
  return "This destination is already used by the job \"" + std::string(other_job_name) +
         "\": two jobs in one backup folder would mix their backups.\n\n"
         "Choose a folder of its own for this job, neither inside nor above the other job's destination.";
}

Status check_job_folders(std::string_view source, std::string_view destination) {
  const Place src = place_of(source);
  const Place dst = place_of(destination);
  if (same_place(src, dst)) return fail(kSameFolderText);
  if (below(src, dst)) return fail(destination_holds_source_text(destination, source));
  return {};
}

Status check_destination_of_its_own(const AppConfig& config, std::string_view job_id, std::string_view destination) {
  std::optional<Place> mine;
  for (const auto& other : config.jobs) {
    if (other.id == job_id || !other.destination_path) continue;
    if (!mine) mine = place_of(destination);
    const Place theirs = place_of(*other.destination_path);
    if (same_place(*mine, theirs) || below(*mine, theirs) || below(theirs, *mine))
      return fail(destination_in_use_text(other.name));
  }
  return {};
}

}  // namespace mossgrove
