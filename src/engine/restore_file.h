#pragma once
// Turning one stored copy back into a plain file: the layers its stored name
// carries undone as the bytes stream, the result written beside the target
// and renamed over it only once complete, with the bits the restore gives.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/file_writer.h"
#include "engine/stored_names.h"
#include "support/file_io.h"
#include "support/hashing.h"
#include "support/result.h"

namespace mossgrove {

// SkipNewer's test: the backup file's modification time strictly later than
// the target's.
bool backup_is_newer(const std::filesystem::path& backup_file, const struct timespec& target_time);

// The bits of the regular file at `path`; none for anything else.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path);

// Whether the file just written (`written_fd`, read from its start) holds the
// same bytes as the file at `path`.
bool same_content(int written_fd, const std::filesystem::path& path);

// Turns one backup file, opened as `in` (`meta` its metadata), back into the
// plain file at `target` through the layers its stored name carries. With
// `hash` the backup file's bytes are hashed (BLAKE3) as they are read, for the
// check against the manifest. The errors of a plain copy are the system's
// text alone; the caller names the file once. `before_commit` decides, once
// the new file is complete, whether it replaces the target. The file gets
// `recorded` bits where the backup recorded them, else the copy's, never
// wider than those of the regular file it replaces (`replaced`).
Status restore_layers(Result<UniqueFd>& in, const struct stat& meta, const std::filesystem::path& backup_file,
                      const std::filesystem::path& target, StoredLayers layers, std::optional<mode_t> recorded,
                      std::optional<mode_t> replaced, const std::optional<std::string>& password,
                      Blake3Stream* hash = nullptr, const BeforeCommit& before_commit = {});

}  // namespace mossgrove
