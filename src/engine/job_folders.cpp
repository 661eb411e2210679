/*
 * Decides whether a job may use its folders, and keeps the record in a destination that says whose
 * backup it holds. Paths given as text first become a Place, holding a resolved path plus device
 * and inode pairs; same_place and below then compare two of them for the folder checks. The
 * ownership checks read the record, then weigh machine id, job id and source; where there is no
 * record they turn to the run history and the manifest. check_job_destination chains these checks
 * and returns the first refusal. Checking writes nothing to the destination;
 * write_destination_owner does that separately.
 */
#include "engine/job_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "engine/manifest.h"
#include "engine/paths.h"
#include "platform/mount_table.h"
#include "store/field_list.h"
#include "store/history.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Uses stat, so a link yields the identity of the folder it points to. A path that is missing or
// cannot be examined has no identity, and can then match by its path alone.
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
  // Empty when the folder does not exist yet, as with a destination that the first run will
  // create.
  std::optional<FileId> self;
  // Nearest parent first, up to and including the root. Parents that do not exist are left out,
  // and the folder's own identity is not among them.
  std::vector<FileId> above;
};

// Pass `real_place` for the folder that stands as `inner` in a call of below: it lengthens
// `above`, which below reads from its inner side.
Place place_of(std::string_view text, bool real_place = false) {
  Place place;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  // A failed resolution is not reported: the path is then compared in its less resolved form,
  // first as made absolute, else as written.
  if (ec) p = fs::path(text);
  fs::path resolved = fs::weakly_canonical(p, ec);
  place.path = paths::plain(ec ? p : resolved);
  place.self = file_id(place.path);
  // The test runs before the step up, so the root is still recorded: /a/b adds /a, then /, and
  // stops there because / has no relative part.
  for (fs::path up = place.path; up.has_relative_path();) {
    up = up.parent_path();
    if (auto id = file_id(up)) place.above.push_back(*id);
  }
  // A folder reached through a bind mount lies, on its file system, below
  // the folders above its own place, which the path as mounted does not show.
  if (real_place && place.self) {
    // If unbound_path_of gives /home/u/docs for a source mounted at /mnt/src, this adds the
    // identities of /home/u, /home and /. A destination of /home/u is then seen to hold the
    // source, though the two paths share nothing but the root.
    if (auto real = unbound_path_of(place.path)) {
      for (fs::path up = *real; up.has_relative_path();) {
        up = up.parent_path();
        if (auto id = file_id(up)) place.above.push_back(*id);
      }
    }
  }
  return place;
}

// Whether `inner` lies strictly below `outer`, whole components compared.
bool below_by_name(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // Comparing components keeps /data/backup from counting as below /data/back, which a plain
    // text prefix would allow.
    if (i == inner.end() || *i != *o) return false;
  }
  // With equal paths both iterators end together, so a folder is not below itself; callers ask
  // same_place for that case.
  return i != inner.end();
}

bool same_place(const Place& a, const Place& b) {
  // Equal paths settle it even when neither folder exists. Otherwise both identities must be
  // known, so two missing folders with different paths are not taken for the same one.
  if (a.path == b.path) return true;
  return a.self && b.self && *a.self == *b.self;
}

// Whether `inner` lies below `outer`, by name or through a link or bind
// mount of `outer` or of a folder above `inner`.
bool below(const Place& inner, const Place& outer) {
  if (below_by_name(inner.path, outer.path)) return true;
  // A folder that does not exist has no identity to look for, which leaves the comparison by name
  // as the whole answer.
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

// An empty name fails the second test, since it does not start with a slash. The NUL test comes
// first and its message leaves the name out; the other message passes the name through utf8_lossy,
// because a folder name may hold bytes that are not UTF-8.
Status check_folder_text(std::string_view role, std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos)
    return fail(fmt::format("The {} folder name holds a NUL character, which no folder name can hold.", role));
  if (!folder.starts_with('/'))
    return fail(fmt::format("The {} folder \"{}\" is not a full path: give the whole path, starting with /.", role,
                            utf8_lossy(folder)));
  return {};
}

Status check_job_folders(std::string_view source, std::string_view destination) {
  const Place src = place_of(source, true);
  const Place dst = place_of(destination);
  // Tested before below, which is false for equal paths. The two refusals carry different error
  // kinds, so a caller can tell them apart without reading the text.
  if (same_place(src, dst)) return fail(Error(kSameFolderText, ErrorKind::SameFolder));
  if (below(src, dst)) return fail(Error(destination_holds_source_text(destination, source), ErrorKind::BadDestination));
  return {};
}

std::string restore_into_backup_text(std::string_view target, std::string_view destination) {
  return "The restore folder " + std::string(target) + " is the backup folder " + std::string(destination) +
         ", lies inside it or holds it: the restored files would be mixed with the backup's copies.\n\n"
         "Choose a restore folder outside the backup folder.";
}

Status check_restore_target(std::string_view destination, std::string_view target) {
  const Place dst = place_of(destination);
  const Place into = place_of(target, true);
  // Containment is tested both ways here, unlike in check_job_folders, where a destination inside
  // the source is accepted.
  if (same_place(dst, into) || below(into, dst) || below(dst, into))
    return fail(restore_into_backup_text(target, destination));
  return {};
}

Status check_destination_of_its_own(const AppConfig& config, std::string_view job_id, std::string_view destination) {
  std::optional<Place> mine;
  for (const auto& other : config.jobs) {
    if (other.id == job_id || !other.destination_path) continue;
    // Resolved at the first job that needs comparing and then kept, as place_of goes to the file
    // system for the folder and each one above it.
    if (!mine) mine = place_of(destination);
    const Place theirs = place_of(*other.destination_path);
    if (same_place(*mine, theirs) || below(*mine, theirs) || below(theirs, *mine))
      return fail(Error(destination_in_use_text(other.name), ErrorKind::BadDestination));
  }
  return {};
}

namespace {

// The computer is written only where it is known: records from before it was
// kept have none, and a computer without a machine id records none.
template <auto Member>
struct WhenComputerKnown {
  static Status read(JsonReader& in, DestinationOwner& r) { return json_detail::read_member<Member>(in, r); }
  static void write(JsonWriter& w, std::string_view key, const DestinationOwner& r) {
    // Both fields depend on machine_id, not on their own content: a known computer with an empty
    // host name still gets a host_name entry, while a host name without a machine id is dropped.
    if (!r.machine_id.empty()) w.member(key, r.*Member);
  }
};

}  // namespace

// The record's one field list, for its reader and its writer.
template <>
struct record_fields::Fields<DestinationOwner> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = DestinationOwner;
    v.template field<&R::job_id>("job_id", kRequired, {});
    v.template field<&R::job_name>("job_name", kOptional, {});
    v.template field<&R::source>("source", kRequired, {});
    v.template special<&R::machine_id, WhenComputerKnown<&R::machine_id>>("machine_id", kOptional);
    v.template special<&R::host_name, WhenComputerKnown<&R::host_name>>("host_name", kOptional);
  }
};

namespace {

// Must stay below the specialization of Fields: C++ requires an explicit specialization to be
// declared before the first use that would instantiate it.
constexpr auto kOwnerFields = record_fields::reader_fields<DestinationOwner>();
constexpr JsonRecord<DestinationOwner> kOwnerRecord{"DestinationOwner", kOwnerFields};

// Far above any real record; a larger file is not one of ours.
constexpr std::size_t kMaxOwnerBytes = 1 << 20;

// The source as the record keeps it: the absolute path with its links
// resolved as far as it exists.
std::string recorded_source(std::string_view source) { return place_of(source).path.native(); }

constexpr const char* kMachineIdFile = "/etc/machine-id";

std::string machine_id_file() {
#if MOSSGROVE_TEST_HOOKS
  // Tests stand in two computers on one machine.
  if (const char* p = std::getenv("MOSSGROVE_TEST_MACHINE_ID_FILE"); p != nullptr && *p != '\0') return p;
#endif
  return kMachineIdFile;
}

std::string this_host_name() {
  char name[256] = {};
  // The zeroed buffer and the length of one less keep the last byte NUL, so the name is terminated
  // even if it was cut to fit.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Whether `key`, a manifest key from the drive, names a file below a folder
// without leaving it.
bool plain_relative_key(std::string_view key) {
  if (key.empty() || key.starts_with('/') || key.find('\0') != std::string_view::npos) return false;
  // The bound is `<=` so that a trailing slash is caught. For "a/", the second round starts at 2,
  // the size of the key, finds an empty part and refuses it; "a//b" fails the same way. For "a/b"
  // the parts are "a" and "b", then `at` becomes 4 and the loop ends.
  for (std::size_t at = 0; at <= key.size();) {
    const std::size_t end = std::min(key.find('/', at), key.size());
    const std::string_view part = key.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Whether this data folder's history has a run of `job_id` that wrote to or
// found its files in `destination`.
bool history_ran_into(std::string_view job_id, std::string_view destination) {
  // Without a history path there is no proof from this side, and check_backup_without_owner goes
  // on to the manifest.
  auto path = history_path();
  if (!path) return false;
  std::optional<Place> wanted;
  for (const auto& record : load_history_records(*path)) {
    if (record.job_id != job_id || record.destination_path.empty()) continue;
    // A run that copied 0 and skipped 12 files counts, since it found its files there; one with 0
    // and 0 proves nothing about the folder.
    if (record.files_copied + record.files_skipped == 0) continue;
    if (!wanted) wanted = place_of(destination);
    // Compared as places, so a destination recorded under another spelling or through a link still
    // matches.
    if (same_place(place_of(record.destination_path), *wanted)) return true;
  }
  return false;
}

// Whether the manifest lists at least one file and finds each under
// `source`: a regular file of the recorded size (any size where the run
// recorded none).
bool manifest_matches_source(const BackupManifest& manifest, std::string_view source) {
  // An empty manifest would otherwise pass with no file checked, and so prove any job to be the
  // owner.
  if (manifest.size() == 0) return false;
  const fs::path root(source);
  bool all = true;
  manifest.for_each([&](std::string_view key, std::uint64_t size, auto&&...) {
    // After the first mismatch the remaining entries are passed over without touching the disk.
    if (!all) return;
    struct stat st {};
    // The key is checked before it is joined to the root, because one such as "../x" would lead
    // out of the source. UINT64_MAX marks a size that was not recorded. A file recorded with 120
    // bytes and now 121 long fails the whole match; contents are not compared.
    if (!plain_relative_key(key) || ::stat((root / std::string(key)).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (size != UINT64_MAX && static_cast<std::uint64_t>(st.st_size) != size))
      all = false;
  });
  return all;
}

}  // namespace

Status read_value(JsonReader& in, DestinationOwner& owner) { return read_record(in, kOwnerRecord, owner); }

void write_value(JsonWriter& w, const DestinationOwner& owner) { record_fields::write_fields(w, owner); }

std::string this_machine_id() {
  auto text = read_whole_file(machine_id_file(), 4096);
  if (!text) return {};
  // The file normally ends in a line break; trimming it keeps the id equal to the one in a record,
  // as the two are compared exactly.
  return std::string(trim_unicode_white_space(*text));
}

Result<std::optional<DestinationOwner>> read_destination_owner(const fs::path& destination) {
  const fs::path path = destination / OWNER_FILE_NAME;
  auto text = read_whole_file(path, kMaxOwnerBytes);
  if (!text) {
    const auto kind = text.error().kind();
    // A missing record, or a destination that is not there yet, is an ordinary state. Other read
    // errors must not end up here: check_destination_owner passes a folder without a record, so
    // another job's backup would go unnoticed.
    if (kind == ErrorKind::NotFound || kind == ErrorKind::NotAFolder) return std::optional<DestinationOwner>();
    return fail(fmt::format("The record of whose backup the folder holds ({}) cannot be read: {}", path.string(),
                            text.error().text()));
  }
  auto owner = read_json_text(*text, kOwnerRecord);
  if (!owner)
    return fail(fmt::format("The record of whose backup the folder holds ({}) is damaged: {}\n\nIf the folder "
                            "holds this job's backup only, remove that file and try again.",
                            path.string(), owner.error()));
  // Callers face three outcomes and test them in this order: a failed Result, an empty optional
  // for no record, then the record itself.
  return std::optional(std::move(*owner));
}

// Does not ask whose record it replaces; refusing a foreign one is the work of
// check_destination_owner, which has to come before it.
Status write_destination_owner(const fs::path& destination, const DestinationOwner& owner) {
  DestinationOwner stored = owner;
  stored.source = recorded_source(owner.source);
  stored.machine_id = this_machine_id();
  // Cleared together with the machine id because the writer leaves both out then. A host name kept
  // here would never equal the record read back, and each call would write the file again.
  stored.host_name = stored.machine_id.empty() ? std::string() : this_host_name();
  // An absent, unreadable or differing record goes on to the write; a renamed job or a changed
  // host name is enough to differ.
  if (auto held = read_destination_owner(destination); held && *held && **held == stored) return {};
  const fs::path path = destination / OWNER_FILE_NAME;
  if (auto written = replace_file(path, to_json_text(stored, JsonLayout::Pretty), std::nullopt, Durability::Durable);
      !written)
    return fail(fmt::format("Failed to save {}: {}", path.string(), written.error()));
  return {};
}

std::string destination_owned_text(std::string_view destination, const DestinationOwner& owner) {
  std::string whose = owner.job_name.empty() ? std::string("another job") : "the job \"" + owner.job_name + "\"";
  return fmt::format(
      "The backup folder {} holds the backup of {} (source folder {}): this job would take that backup for its "
      "own.\n\nChoose a folder of its own for this job in the editor.",
      destination, whose, owner.source);
}

std::string other_computer_text(std::string_view destination, const DestinationOwner& owner) {
  const std::string computer =
      owner.host_name.empty() ? std::string("another computer") : "the computer \"" + owner.host_name + "\"";
  return fmt::format(
      "This backup folder holds the backup of {} (its source folder {}), not of this computer:\n{}\n\n"
      "Choose a folder of its own for this job in the editor. If this computer takes the place of the other one, "
      "remove the file {} from the backup folder and try again.",
      computer, owner.source, destination, OWNER_FILE_NAME);
}

std::string unproven_backup_text(std::string_view destination) {
  return fmt::format(
      "This backup folder holds a backup made before it recorded whose it is, and nothing shows it is this "
      "job's (this job's history has no run to it, and the files it lists are not all in this job's source "
      "folder):\n{}\n\n"
      "Choose a folder of its own for this job in the editor. If the backup is this job's, move the file {} out "
      "of the backup folder and run the job: it then checks each copy against the source again.",
      destination, MANIFEST_FILE_NAME);
}

Status check_destination_owner(std::string_view job_id, std::string_view source, std::string_view destination) {
  auto owner = read_destination_owner(fs::path(destination));
  if (!owner) return fail(owner.error());
  if (!*owner) return {};
  if (!(*owner)->machine_id.empty()) {
    const std::string ours = this_machine_id();
    // Both ids must be known for a refusal. This stands before the job id test, so a configuration
    // copied to a second computer is refused although its job id matches.
    if (!ours.empty() && ours != (*owner)->machine_id) return fail(other_computer_text(destination, **owner));
  }
  if ((*owner)->job_id == job_id) return {};
  // The recorded path is resolved again as the file system is now, so the source also matches
  // through a link or another mount of the same folder.
  if (same_place(place_of((*owner)->source), place_of(source))) return {};
  return fail(destination_owned_text(destination, **owner));
}

Status check_backup_without_owner(std::string_view job_id, std::string_view source, std::string_view destination) {
  const fs::path folder(destination);
  auto owner = read_destination_owner(folder);
  if (!owner) return fail(owner.error());
  if (*owner) return {};
  struct stat st {};
  // lstat does not follow links, so a manifest that is a dangling link still counts as present and
  // needs proof.
  if (::lstat((folder / MANIFEST_FILE_NAME).c_str(), &st) != 0) return {};
  // Asked before the manifest, whose proof may need a stat for each file listed. It also lets a
  // job keep its backup after files in its source were changed or deleted.
  if (history_ran_into(job_id, destination)) return {};
  // A manifest that cannot be read shows nothing.
  const ManifestRead read = read_manifest(folder);
  if (!read.damage && manifest_matches_source(read.manifest, source)) return {};
  return fail(unproven_backup_text(destination));
}

Status check_job_destination(const AppConfig& config, std::string_view job_id, std::string_view source,
                             std::string_view destination) {
  // The comparisons of places come first, so a destination that is badly placed is refused before
  // any owner record or manifest in it is read. The last two checks complement each other: one
  // judges a folder with a record, the other a folder without.
  if (auto folders = check_job_folders(source, destination); !folders) return folders;
  if (auto own = check_destination_of_its_own(config, job_id, destination); !own) return own;
  if (auto owner = check_destination_owner(job_id, source, destination); !owner) return owner;
  return check_backup_without_owner(job_id, source, destination);
}

}  // namespace mossgrove
