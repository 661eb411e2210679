#include "engine/folder_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/backup_drive.h"
#include "engine/paths.h"
#include "support/file_io.h"
#include "support/folder_metadata.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// What is at `relative` below the open folder `root` ("" the folder itself),
// without following a link: the result of the look.
int look_at(int root, const std::string& relative, struct stat& st) {
  return relative.empty() ? ::fstat(root, &st) : ::fstatat(root, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// Whether a folder is at `relative` below `root`, its metadata in `st`.
bool look_at_folder(int root, const std::string& relative, struct stat& st) {
  return look_at(root, relative, st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

mode_t unrecorded_mode(mode_t shown, bool folder) {
  static const mode_t umask = current_umask();
  if ((shown & 0777) != 0777) return shown & 0777;
  return (folder ? 0777 : 0666) & ~umask & ~S_IWOTH;
}

void stamp_backup_folders(const fs::path& source_folder, int backup, const std::vector<SourceFile>& files,
                          const SourceFolders* folders) {
  UniqueFd source(::open(source_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source || backup < 0) return;
  std::string path;
  const auto stamp = [&](std::string_view relative, const SourceFolders::Stamp* walked) {
    struct stat st{};
    path.assign(relative);
    if (walked) {
      st.st_mode = S_IFDIR | walked->mode;
      st.st_mtim.tv_sec = walked->sec;
      st.st_mtim.tv_nsec = walked->nsec;
    } else {
      if (!look_at_folder(source.get(), path, st)) return;
    }
    FolderStamp wanted{(st.st_mode & 07777) | S_IRWXU, st.st_mtim};
    struct stat own{};
    const int seen = look_at(backup, path, own);
    if (relative.empty()) wanted.mode = seen == 0 ? (own.st_mode & 07777 & *wanted.mode) : std::optional<mode_t>{};
    if (seen == 0 && S_ISDIR(own.st_mode) && (!wanted.mode || (own.st_mode & 07777) == *wanted.mode) &&
        own.st_mtim.tv_sec == wanted.mtime.tv_sec && own.st_mtim.tv_nsec == wanted.mtime.tv_nsec)
      return;
    (void)apply_folder_stamp(backup, relative, wanted);
  };
  for_each_source_folder(folders, files, stamp);
  // The source folder itself is looked at now: the run may have put its
  // canary there after the walk.
  stamp("", nullptr);
}

Status stamp_restored_folders(const RestoredFolders& plan, const FolderRecord& record,
                              const std::vector<std::string>& created, const std::unordered_set<std::string>& written) {
  const int backup = plan.backup_fd;
  UniqueFd target(::open(plan.target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (backup < 0 || !target) return {};
  std::unordered_set<std::string> made(created.begin(), created.end());
  if (plan.target_made) made.emplace();
  std::unordered_set<std::string> touched = written;
  // Making a folder writes into its parent.
  for (const auto& folder : created) touched.emplace(paths::parent_key(folder));
  // The source folders' bits and times as the backup recorded them: the
  // backup's own folders may show neither (a drive that keeps no bits, a
  // folder stored under a name of its own).
  const auto stamp_for = [&](const std::string& relative, bool own) -> std::optional<FolderStamp> {
    if (!relative.empty() && !record.empty()) {
      const auto found = record.find(paths::relative_key(fs::path(relative)));
      if (found != record.end())
        return FolderStamp{own ? std::optional<mode_t>(found->second.mode & kRestorableBits) : std::nullopt,
                           {static_cast<time_t>(found->second.mtime_sec), static_cast<long>(found->second.mtime_nsec)}};
    }
    struct stat st{};
    if (!look_at_folder(backup, relative, st)) return std::nullopt;
    return FolderStamp{own ? std::optional<mode_t>(unrecorded_mode(st.st_mode, true)) : std::nullopt,
                       st.st_mtim};
  };
  std::optional<std::string> unreachable;
  const auto settle = [&](const std::string& relative, bool own) {
    const fs::path path = relative.empty() ? plan.target_folder : plan.target_folder / relative;
    UniqueFd folder = open_folder_beneath(target.get(), relative);
    if (!folder) {
      if (!unreachable) unreachable = fmt::format("{}: {}", paths::lossy_text(path), last_os_error_text());
      return;
    }
    if (const auto wanted = stamp_for(relative, own)) (void)stamp_open_folder(folder.get(), *wanted);
  };
  for (const auto& folder : made) settle(folder, true);
  for (const auto& folder : touched)
    if (!made.contains(folder)) settle(folder, false);
  // A target folder the restore wrote nothing into keeps its time (the
  // clean-up of a dead writer's files may have changed it).
  if (!made.contains("") && !touched.contains(""))
    (void)apply_folder_stamp(target.get(), "", FolderStamp{std::nullopt, plan.target_time});
  if (unreachable) return fail(*unreachable);
  return {};
}

}  // namespace mossgrove
