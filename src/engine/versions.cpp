#include "engine/versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/file_writer.h"
#include "engine/paths.h"
#include "support/file_io.h"
#include "support/folder_walk.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampLength = 17;  // YYYY-MM-DD_HHMMSS

bool is_stamp(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != '_') return false;
    } else if (!digit) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string version_stamp(TimePoint when) {
  // UTC, never local time: local stamps repeat across a daylight-saving
  // change (overwriting a version) and stop sorting by age.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  return fmt::format("{:%Y-%m-%d_%H%M%S}", fmt::gmtime(t));
}

bool is_version_name_of(std::string_view entry_name, std::string_view file_name) {
  return entry_name.size() == file_name.size() + 1 + kStampLength && entry_name.starts_with(file_name) &&
         entry_name[file_name.size()] == '.' && is_stamp(entry_name.substr(file_name.size() + 1));
}

Result<std::vector<fs::path>> versions_with_prefix(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_code_text(ec));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!is_version_name_of(name, file_name)) continue;
    // A folder of the same shape holds the versions of a source folder of
    // that name; it is not one of this file's versions.
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    found.push_back(it->path());
  }
  // The stamp sorts by time, so byte order is age order.
  std::sort(found.begin(), found.end());
  return found;
}

Status save_version(const fs::path& target, const fs::path& destination, std::uint32_t max_versions) {
  return save_version(target, destination, max_versions, now_utc());
}

Status save_version(const fs::path& target, const fs::path& given_destination, std::uint32_t max_versions,
                    TimePoint now) {
  // "/backup/" and "/backup" name one folder; only the second is a prefix of
  // the target's path element by element.
  const fs::path destination =
      given_destination.has_filename() ? given_destination : given_destination.parent_path();
  std::error_code ec;
  if (!fs::exists(target, ec)) return {};

  const fs::path relative = target.lexically_relative(destination);
  fs::path folder = destination / VERSIONS_DIR_NAME;
  if (relative.has_parent_path()) folder /= relative.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create versions directory: " + error_code_text(ec));

  std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "file";
  const fs::path version = folder / (name + "." + version_stamp(now));
  // Through a temporary file: a version cut short by a full disk never shows
  // up under a version name, where it would count towards the cap.
  if (auto c = copy_file_preserving(target, version); !c) return fail("Failed to save version: " + c.error());

  auto versions = versions_with_prefix(folder, name);
  if (!versions) return fail(versions.error());
  if (versions->size() > max_versions) {
    const std::size_t excess = versions->size() - max_versions;
    for (std::size_t i = 0; i < excess; ++i) {
      std::error_code rec;
      fs::remove((*versions)[i], rec);  // a version that cannot go stays; the next save tries again
    }
  }
  return {};
}

void collect_relative_files(const fs::path& folder, const fs::path& root, std::vector<std::string>& out) {
  const fs::path prefix = folder.lexically_relative(root);
  walk_tree(
      folder.native(),
      [&](const WalkVisit& v) {
        // Half-written files of an interrupted save are no versions.
        if (v.kind == EntryKind::File && !is_temp_file_name(v.name)) {
          const fs::path relative = prefix.empty() || prefix == "." ? fs::path(v.relative) : prefix / v.relative;
          out.push_back(paths::relative_key(relative));
        }
        return WalkNext::Continue;
      },
      {}, FolderLinks::Follow);
}

std::vector<std::string> list_versions(const fs::path& destination) {
  std::vector<std::string> out;
  const fs::path folder = destination / VERSIONS_DIR_NAME;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  collect_relative_files(folder, folder, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mossgrove
