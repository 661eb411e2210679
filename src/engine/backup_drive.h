#pragma once

// What a drive keeps of a file. Most drives people plug in (exFAT, FAT, NTFS
// through FUSE) fold letter case, keep no permission bits, or refuse
// characters that Linux names may hold. None of that is told by the file
// system's name: each is asked of the folder itself, by trying it on a file
// of the program's own that is removed again at once.
//
// Where the drive cannot keep a source's name apart from another's, or
// cannot hold it at all, the backup stores the file under a name of its own
// and the manifest records it (see assign_stored_bases): a stored name that
// is not the key itself is the key with each character the drive refuses (and
// "%") written as "%XX", and, where two names would still meet, "%~N" before
// the extension. Restore maps it back through the manifest; stored_base_matches
// checks that a recorded name is such a name of its key.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mossgrove {

struct DriveTraits {
  // Names that differ only in letter case name one file.
  bool folds_case = false;
  // Permission bits set on a file are kept (false: every file shows the same).
  bool keeps_modes = true;
  // ':' '?' '*' '"' '<' '>' '|' '\' and control characters are refused.
  bool refuses_reserved_characters = false;
  // A name ending in a dot or a space is refused.
  bool refuses_trailing_dot = false;

  bool needs_own_names() const { return folds_case || refuses_reserved_characters || refuses_trailing_dot; }
};

// Asks the folder open as `folder_fd` what it keeps, with a few short-lived
// files of the program's own (temporary-file names). A folder where nothing
// can be written gives the traits of a plain Linux folder. A drive found to
// keep no bits is noted (see note_drive_keeps_modes), so that its refusal of
// a chmod fails no copy and no record.
DriveTraits probe_drive(int folder_fd);

// Whether the error of creating a file whose name holds a character the
// probe tries, in a folder where a plain name was just created, says the
// drive cannot hold that name. Drivers answer it in many ways (EINVAL,
// EILSEQ, ENOENT, EPERM, ENOSYS); only a lack of room or descriptors is no
// answer about the name.
bool name_refused_by(int error);

// Whether a file of `size` bytes is past what the drive's file system (named
// as drive_file_system_name names it) holds in one file: FAT's 4 GiB. Decided
// by the size, since the driver may give any error for it.
bool past_file_size_limit(std::string_view file_system, std::uint64_t size);

// The names of the backup's own records and versions folder at the top of
// the destination: a source entry whose first component is one of them, as
// the drive compares names (case folded where `folds_case`), would write over
// a record or be written over by one. The program's temporary names need no
// place here: each is made with O_EXCL under a random name (the drive's own
// comparison refuses one that meets a user's file) and only its journal
// removes it, and a kept-aside manifest is moved without replacing anything.
bool reserved_top_name(std::string_view key, bool folds_case);

// Whether the folder folds case, asked through `existing`, a name that is in
// it and holds letters: nothing is written. None when that cannot tell.
std::optional<bool> folds_case_by(int folder_fd, std::string_view existing);

// A name as a case-folding drive compares it: letters upper-cased by the
// Unicode simple mapping (UTF-8; other bytes kept).
std::string fold_case(std::string_view name);

// The name of the drive's file system for texts ("exfat", "ntfs", "vfat",
// "ext4"); for a FUSE drive read from the device's boot sector where it can
// be, else what the mount table says.
std::string drive_file_system_name(int folder_fd);

// Assigns each key of `keys` (in listing order) the base of its stored name
// (the stored name less the suffixes of its stored form) where that is not
// the key itself, so that no two files (nor a file and a folder) share a name
// on the drive. `recorded(key)` gives the stored base an earlier run recorded
// for a key, kept when it is still free, so a second run names every file as
// the first did. Gives key -> base for the keys whose base is not the key.
std::unordered_map<std::string, std::string> assign_stored_bases(
    const std::vector<std::string_view>& keys, const DriveTraits& traits,
    const std::function<std::optional<std::string>(std::string_view key)>& recorded);

// Whether `base` is the key itself or a stored base assign_stored_bases may
// give it (escapes and a collision mark undone, it is the key).
bool stored_base_matches(std::string_view base, std::string_view key);

// The stored base inside `stored` for `key`: `stored` less one of the stored
// suffixes, such that the rest is a base of the key; none when there is none.
// Gives the suffix's length.
std::optional<std::size_t> stored_suffix_length(std::string_view stored, std::string_view key);

// The umask of this process, read without changing it.
mode_t current_umask();

}  // namespace mossgrove
