#pragma once

// The one walk over a folder tree: depth first, a folder's entries in the
// order the file system lists them, links never followed, and no folder
// entered twice (by device and inode), so bind mounts and the like cannot
// make a walk endless. Folder listings are read whole before the walk goes
// down, so deep trees never run out of descriptors.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_io.h"

namespace mossgrove {

enum class EntryKind : unsigned char { File, Folder, Link, Other };

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// One folder's entries without "." and "..", read with getdents64 (no stat
// per entry unless the file system leaves the type out). Fails with errno set
// when the folder cannot be opened or read; `dev`/`ino` identify it. With
// `keep_open` the folder's descriptor is handed back, so that what is read of
// its entries next goes relative to it.
bool read_folder(const std::string& path, std::vector<FolderEntry>& out, dev_t& dev, ino_t& ino,
                 UniqueFd* keep_open = nullptr);

// The same for the folder `name` below the open folder `at` (or a path, with
// AT_FDCWD), its own metadata into `st`. With `no_link` a link in the
// folder's place is not followed: the read fails.
bool read_folder_at(int at, const char* name, bool no_link, std::vector<FolderEntry>& out, struct stat& st,
                    UniqueFd* keep_open = nullptr);

// What a visit of one entry wants next.
enum class WalkNext { Continue, SkipFolder };

struct WalkVisit {
  const std::string& full;  // the entry's path, `root` joined with `relative`
  std::string_view relative;  // below the root, "/" between names
  std::string_view name;
  EntryKind kind;
};

enum class FolderLinks { Skip, Follow };

// Walks everything below `root` (not `root` itself). `visit` sees every
// entry; returning SkipFolder for a folder leaves it unentered. With
// FolderLinks::Follow a link to a folder is visited as a folder (and entered
// unless that folder was seen already). `on_error` gets each folder that
// could not be read and the system's error.
void walk_tree(const std::string& root, const std::function<WalkNext(const WalkVisit&)>& visit,
               const std::function<void(const std::string& folder, const Error& error)>& on_error = {},
               FolderLinks links = FolderLinks::Skip);

}  // namespace mossgrove
