#include "engine/versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/file_writer.h"
#include "engine/paths.h"
#include "engine/stored_names.h"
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

namespace {

// The sequence number after a stamp: a second version saved within the same
// second is "<name>.<stamp>-1", the next "-2", and so on; 0 for none.
std::optional<std::uint32_t> version_sequence(std::string_view rest) {
  if (rest.empty()) return 0;
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// Whether two files hold the same bytes.
bool same_contents(const fs::path& a, const fs::path& b) {
  auto fa = open_for_reading(a);
  auto fb = open_for_reading(b);
  struct stat sa{}, sb{};
  if (!fa || !fb || ::fstat(fa->get(), &sa) != 0 || ::fstat(fb->get(), &sb) != 0 || sa.st_size != sb.st_size)
    return false;
  std::vector<unsigned char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    auto na = read_chunk(fa->get(), ba);
    auto nb = read_chunk(fb->get(), bb);
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
  }
}

}  // namespace

namespace {

// The age of a version of `file_name`: its stamp and its sequence number
// within that second; none when `entry_name` is no version of that file.
std::optional<std::pair<std::string_view, std::uint32_t>> version_age(std::string_view entry_name,
                                                                     std::string_view file_name) {
  if (entry_name.size() < file_name.size() + 1 + kStampLength || !entry_name.starts_with(file_name) ||
      entry_name[file_name.size()] != '.')
    return std::nullopt;
  const std::string_view rest = entry_name.substr(file_name.size() + 1);
  const std::string_view stamp = rest.substr(0, kStampLength);
  if (!is_stamp(stamp)) return std::nullopt;
  // A version of a compressed or encrypted copy keeps the stored form's
  // suffix behind the stamp, so its bytes are not mistaken for plain ones.
  const std::string_view tail = rest.substr(kStampLength);
  for (std::string_view suffix : kStoredSuffixes) {
    if (!tail.ends_with(suffix)) continue;
    if (auto seq = version_sequence(tail.substr(0, tail.size() - suffix.size()))) return std::pair(stamp, *seq);
  }
  return std::nullopt;
}

}  // namespace

bool is_version_name_of(std::string_view entry_name, std::string_view file_name) {
  return version_age(entry_name, file_name).has_value();
}

Result<std::vector<fs::path>> versions_with_prefix(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_code_text(ec));
  std::vector<std::pair<std::pair<std::string, std::uint32_t>, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto age = version_age(name, file_name);
    if (!age) continue;
    // A folder of the same shape holds the versions of a source folder of
    // that name; it is not one of this file's versions.
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    found.push_back({{std::string(age->first), age->second}, it->path()});
  }
  // The stamp sorts by time, then the sequence number within one second.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Status save_version(const fs::path& target, const fs::path& destination, std::uint32_t max_versions) {
  return save_version(target, destination, max_versions, now_utc());
}

Status save_version(const fs::path& target, const fs::path& given_destination, std::uint32_t max_versions,
                    TimePoint now, std::string_view stored_suffix) {
  // "/backup/" and "/backup" name one folder; only the second is a prefix of
  // the target's path element by element.
  const fs::path destination =
      given_destination.has_filename() ? given_destination : given_destination.parent_path();
  std::error_code ec;
  if (!fs::exists(target, ec)) return {};

  const fs::path relative = target.lexically_relative(destination);
  fs::path folder = destination / VERSIONS_DIR_NAME;
  if (relative.has_parent_path()) folder /= relative.parent_path();
  if (auto made = create_folders(folder); !made) return fail("Failed to create versions directory: " + made.error());

  // Versions are named after the source file, its raw bytes included: every
  // stored form of one file counts towards one cap, and files whose names
  // differ only in bytes that are not UTF-8 keep their own versions.
  std::string name = target.filename().native();
  std::string suffix;
  if (!stored_suffix.empty() && name.size() > stored_suffix.size() && name.ends_with(stored_suffix)) {
    suffix = std::string(stored_suffix);
    name.resize(name.size() - suffix.size());
  }
  auto versions = versions_with_prefix(folder, name);
  if (!versions) return fail(versions.error());
  // A run stopped after keeping the version but before replacing the file
  // leaves the newest version equal to the file: keeping it again would only
  // push a real older version out of the cap.
  if (versions->empty() || !same_contents(versions->back(), target)) {
    // Never over an existing version: two saved within one second both stay.
    // Numbers go on from the highest of that second, so that pruning the
    // first never lets a newer version take its older name.
    const std::string stamp = version_stamp(now);
    const std::string base = name + "." + stamp;
    std::optional<std::uint32_t> last;
    for (const fs::path& v : *versions) {
      const std::string other = v.filename().native();
      const auto age = version_age(other, name);
      if (age && age->first == stamp) last = std::max(last.value_or(0), age->second);
    }
    std::uint32_t n = last ? *last + 1 : 0;
    auto named = [&](std::uint32_t k) {
      return folder / ((k == 0 ? base : base + "-" + std::to_string(k)) + suffix);
    };
    while (fs::symlink_status(named(n), ec).type() != fs::file_type::not_found) ++n;
    const fs::path version = named(n);
    // Through a temporary file: a version cut short by a full disk never shows
    // up under a version name, where it would count towards the cap.
    if (auto c = copy_file_preserving(target, version); !c) return fail(c.error().prefixed("Failed to save version: "));
    versions = versions_with_prefix(folder, name);
    if (!versions) return fail(versions.error());
  }
  if (versions->size() > max_versions) {
    const std::size_t excess = versions->size() - max_versions;
    for (std::size_t i = 0; i < excess; ++i) {
      (void)remove_file((*versions)[i]);  // a version that cannot go stays; the next save tries again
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
          out.push_back(paths::key_text(paths::relative_key(relative)));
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
