#pragma once

// Giving the folders of a copied tree the permission bits and modification
// time of the folders they copy, once nothing more is written into them (a
// file made or removed in a folder sets its time again).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/file_io.h"

namespace mossgrove {

// What a folder of the copy is to get: `mode` when set (permission bits), and
// the modification time `mtime`.
struct FolderStamp {
  std::optional<mode_t> mode;
  struct timespec mtime{};
};

// The folder `relative` below the open folder `root_fd` ("" for the root
// itself), reached without following any link and without leaving the root.
UniqueFd open_folder_beneath(int root_fd, std::string_view relative);

// Sets the open folder `folder` to `stamp`; writes nothing where it already
// matches. Gives false when it is no folder or could not be changed.
bool stamp_open_folder(int folder, const FolderStamp& stamp);

// Sets the folder `relative` below `root_fd` (reached as open_folder_beneath
// reaches it) to `stamp`. Gives false when the folder could not be reached or
// changed.
bool apply_folder_stamp(int root_fd, std::string_view relative, const FolderStamp& stamp);

// The folders of a listing: each folder part of `relative` ("a/b" for
// "a/b/c.txt") and all its ancestors, handed to `take` once each for a
// listing whose files come folder by folder (a folder seen again later is
// handed again; the caller's work is then merely repeated).
template <class Take>
void each_parent_folder(std::string_view relative, std::string_view& last_parent, Take&& take) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  if (parent == last_parent) return;
  // Only the folders that the last file's folder does not share.
  for (std::size_t at = 0; at <= parent.size(); ++at) {
    if (at < parent.size() && parent[at] != '/') continue;
    const std::string_view part = parent.substr(0, at);
    if (part.empty()) continue;
    if (last_parent.size() >= part.size() && last_parent.substr(0, part.size()) == part &&
        (last_parent.size() == part.size() || last_parent[part.size()] == '/'))
      continue;
    take(part);
  }
  last_parent = parent;
}

}  // namespace mossgrove
