/*
 * Learns what the file system under a backup folder accepts and chooses stored names that fit it.
 * probe_drive creates and removes empty files and gathers the answers in DriveTraits;
 * assign_stored_bases then uses those traits to keep, escape or mark each key. stored_base_matches
 * and stored_suffix_length go the other way, from a stored name back to its key, so the escaping
 * and unescaping helpers must stay mirror images. Wherever the drive folds case, names are
 * compared in the form fold_case gives them.
 */
#include "engine/backup_drive.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/job_folders.h"
#include "engine/manifest.h"
#include "engine/stored_names.h"
#include "engine/versions.h"
#include "platform/mount_table.h"
#include "support/file_io.h"

namespace mossgrove {

namespace {

// Six random bytes become twelve hex digits between the prefix and the tail, so the tail stays at
// the very end, where a trailing dot is tested.
std::string probe_name(std::string_view tail) {
  unsigned char bytes[6] = {};
  // Without random bytes the process id mixed with the time fills the name; O_EXCL in the callers
  // still keeps a probe from opening an existing file.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    std::memcpy(bytes, &t, std::min(sizeof t, sizeof bytes));
  }
  std::string name(kTempFilePrefix);
  name += "probe-";
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  name += tail;
  return name;
}

// Whether a file of this name can be made in the folder; one that was made
// is removed at once.
bool can_create(int folder_fd, const std::string& name) {
  // O_EXCL and O_NOFOLLOW make sure that the file removed below is one this call made.
  const int fd = ::openat(folder_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A full drive or a lack of descriptors says nothing about the name, so such an error counts as
  // "can be made" and does not switch escaping on.
  if (fd < 0) return !name_refused_by(errno);
  ::close(fd);
  ::unlinkat(folder_fd, name.c_str(), 0);
  return true;
}

// Turns "Readme" into "rEADME". Bytes beyond ASCII stay as they are, so a name without ASCII
// letters comes back unchanged, which folds_case_by checks for.
std::string swap_ascii_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the name `b` leads to the file named `a`. Inode numbers cannot
// tell: a FUSE driver may number each name it was asked for apart. The file
// is one the caller knows (its own, with a random name, or the manifest), so
// the same kind, size and time under the other name is that file.
bool same_file(int folder_fd, const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  // On a drive that tells case apart the swapped name normally does not exist, so the second
  // fstatat fails and the answer is false.
  return ::fstatat(folder_fd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(folder_fd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
         (sa.st_mode & S_IFMT) == (sb.st_mode & S_IFMT) && sa.st_size == sb.st_size &&
         sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

}  // namespace

// Sorts the errors of a failed create: those listed come from a shortage, an interruption or a
// file already there, and any other is counted against the name itself.
bool name_refused_by(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EEXIST:
      return false;
    default:
      return true;
  }
}

// The largest FAT file is one byte short of 4 GiB: 4294967295 bytes still fit, 4294967296 do not.
// The name is expected in the form drive_file_system_name returns.
bool past_file_size_limit(std::string_view file_system, std::uint64_t size) {
  const bool fat = file_system == "vfat" || file_system == "msdos" || file_system == "fat" ||
                   file_system == "fusefat";
  return fat && size > 0xFFFF'FFFFull;
}

// Only the first component counts: a file with a reserved name inside a subfolder is an ordinary
// file. A key without a slash is compared whole, since substr stops at its end.
bool reserved_top_name(std::string_view key, bool folds_case) {
  const std::string_view first = key.substr(0, key.find('/'));
  // Asked of every file of a run, several times: every reserved name starts
  // with a dot, which no letter folds to, so nearly every key is settled
  // here without folding or copying anything.
  if (first.empty() || first.front() != '.') return false;
  static constexpr std::array<std::string_view, 4> kNames = {MANIFEST_FILE_NAME, FOLDER_RECORD_FILE_NAME,
                                                             OWNER_FILE_NAME, VERSIONS_DIR_NAME};
  if (!folds_case) return std::ranges::find(kNames, first) != kNames.end();
  // Folded once on first use; the key is folded by the same function, so both sides stay
  // comparable.
  static const std::array<std::string, 4> kFolded = {fold_case(kNames[0]), fold_case(kNames[1]),
                                                     fold_case(kNames[2]), fold_case(kNames[3])};
  return std::ranges::find(kFolded, fold_case(first)) != kFolded.end();
}

DriveTraits probe_drive(int folder_fd) {
  DriveTraits traits;
  const std::string name = probe_name("-case");
  const int fd = ::openat(folder_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  // When no probe file can be made, for instance in a read-only folder, the caller gets the
  // defaults of DriveTraits and nothing was learned.
  if (fd < 0) return traits;
  // Must run while the probe file still exists. Its name holds the letters of "probe-", so the
  // swapped name always differs.
  traits.folds_case = same_file(folder_fd, name, swap_ascii_case(name));
  struct stat st{};
  // The file was created with 0600, so a driver that accepts the chmod but ignores it is found out
  // by reading the mode back.
  traits.keeps_modes =
      ::fchmod(fd, 0640) == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == 0640;
  // Read again because a failed fchmod skips the fstat above and would leave the device number at
  // zero.
  if (::fstat(fd, &st) == 0) note_drive_keeps_modes(st.st_dev, traits.keeps_modes);
  ::close(fd);
  ::unlinkat(folder_fd, name.c_str(), 0);
  traits.refuses_reserved_characters = !can_create(folder_fd, probe_name(":"));
  traits.refuses_trailing_dot = !can_create(folder_fd, probe_name("."));
  return traits;
}

// Answers the case question without writing, from a file already in the folder. None means it
// cannot tell: the name has no ASCII letter to swap, or the file cannot be looked up.
std::optional<bool> folds_case_by(int folder_fd, std::string_view existing) {
  const std::string name(existing);
  const std::string swapped = swap_ascii_case(name);
  if (swapped == name) return std::nullopt;
  struct stat st{};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return same_file(folder_fd, name, swapped);
}

namespace {

// Created once and kept for the life of the process. It is null when the system lacks C.UTF-8, and
// fold_case then changes ASCII letters only.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Writes one to four bytes by the size of the code point: U+00C9 takes the second branch and
// becomes C3 89.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Folds to upper case, one code point at a time. The bytes C3 A9 decode to U+00E9, whose upper
// case U+00C9 is written as C3 89. The result can differ in length from the input, so offsets in
// one do not apply to the other.
std::string fold_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b);
      ++i;
      continue;
    }
    // A stray continuation byte gets length 1, which the next check rejects.
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t c = len == 4 ? (b & 0x07) : len == 3 ? (b & 0x0F) : (b & 0x1F);
    bool valid = len > 1 && i + len <= name.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(name[i + k]);
      valid = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    // A byte that starts no complete sequence is copied as it is and decoding resumes at the next
    // one, so names that are not UTF-8 keep their bytes.
    if (!valid || loc == static_cast<locale_t>(nullptr)) {
      out += name[i];
      ++i;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc)));
    i += len;
  }
  return out;
}

std::string drive_file_system_name(int folder_fd) {
  std::string source;
  auto type = file_system_type_of(folder_fd, &source);
  if (!type) return "unknown";
  if (*type == "fuseblk" || *type == "fuse" || type->starts_with("fuse.")) {
    // The FUSE driver does not name its file system; the boot sector does.
    std::ifstream in(source, std::ios::binary);
    char sector[90] = {};
    // Ninety bytes reach past the last field compared, which ends at offset 87. A source that
    // cannot be opened or is shorter leaves the answer to the mount type.
    if (in && in.read(sector, sizeof sector)) {
      const std::string_view s(sector, sizeof sector);
      if (s.substr(3, 8) == "EXFAT   ") return "exfat";
      if (s.substr(3, 8) == "NTFS    ") return "ntfs";
      if (s.substr(82, 5) == "FAT32" || s.substr(54, 3) == "FAT") return "vfat";
    }
  }
  // Keeps what follows the first dot, so "fuse.sshfs" becomes "sshfs"; a plain "fuseblk" is
  // returned unchanged.
  if (type->starts_with("fuse.") || type->starts_with("fuseblk.")) return type->substr(type->find('.') + 1);
  return *type;
}

namespace {

constexpr std::string_view kReserved = ":?*\"<>|\\";

bool refused_byte(unsigned char c, const DriveTraits& traits) {
  return traits.refuses_reserved_characters && (c < 0x20 || kReserved.find(static_cast<char>(c)) != std::string_view::npos);
}

// Whether a component of the key holds what the drive refuses.
bool needs_escape(std::string_view key, const DriveTraits& traits) {
  // Running up to and including key.size() is harmless: substr accepts that offset, and the empty
  // part it gives needs no escape.
  for (std::size_t at = 0; at <= key.size();) {
    const std::size_t slash = std::min(key.find('/', at), key.size());
    const std::string_view part = key.substr(at, slash - at);
    for (char c : part)
      if (refused_byte(static_cast<unsigned char>(c), traits)) return true;
    if (traits.refuses_trailing_dot && !part.empty() && (part.back() == '.' || part.back() == ' ')) return true;
    at = slash + 1;
  }
  return false;
}

// The key with "%", every refused byte and a refused trailing dot or space of
// each component written as "%XX".
std::string escape_all(std::string_view key, const DriveTraits& traits) {
  std::string out;
  out.reserve(key.size() + 8);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    const bool last_of_part = i + 1 == key.size() || key[i + 1] == '/';
    // "%" is escaped on every drive, since unescape reads it as the start of a code. With both
    // refusals set, "a:b/c." becomes "a%3Ab/c%2E".
    if (c == '%' || refused_byte(c, traits) ||
        (traits.refuses_trailing_dot && last_of_part && (c == '.' || c == ' ')))
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// `base` with the mark of its `n`th name before the extension of its last
// component.
std::string with_mark(const std::string& base, unsigned n) {
  const std::size_t slash = base.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = base.rfind('.');
  // A dot that begins the last component or lies in a folder name starts no extension: "dir/a.txt"
  // becomes "dir/a%~2.txt", but ".profile" becomes ".profile%~2". The mark thus stands before a
  // dot or at the end, and its digits never run into digits of the name.
  const std::size_t at = dot != std::string::npos && dot > name_at ? dot : base.size();
  return base.substr(0, at) + fmt::format("%~{}", n) + base.substr(at);
}

// Takes upper-case digits only, the form escape_all writes, so "%3a" is not read as an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key a stored base was made from; none when it is not of that form.
std::optional<std::string> unescape(std::string_view base) {
  std::string out;
  out.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != '%') {
      out += base[i];
      continue;
    }
    if (i + 1 < base.size() && base[i + 1] == '~') {
      // Skips the mark, which is no part of the key: "a%3Ab%~2" gives "a:b". A mark without digits
      // is not of the form.
      std::size_t j = i + 2;
      while (j < base.size() && base[j] >= '0' && base[j] <= '9') ++j;
      if (j == i + 2) return std::nullopt;
      i = j - 1;
      continue;
    }
    if (i + 2 >= base.size()) return std::nullopt;
    const int hi = hex_value(base[i + 1]), lo = hex_value(base[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

// The map holds only the files whose stored base differs from their key; a key missing from it is
// stored under its own name. Keys must be distinct, as a repeated one would find its own name
// taken and be given a mark.
std::unordered_map<std::string, std::string> assign_stored_bases(
    const std::vector<std::string_view>& keys, const DriveTraits& traits,
    const std::function<std::optional<std::string>(std::string_view key)>& recorded) {
  std::unordered_map<std::string, std::string> bases;
  if (!traits.needs_own_names()) return bases;
  const auto folded = [&](std::string_view s) { return traits.folds_case ? fold_case(s) : std::string(s); };
  std::vector<std::string> natural;
  natural.reserve(keys.size());
  // The folders the files' names make: a file may take none of them.
  std::unordered_set<std::string> folders;
  for (std::string_view key : keys) {
    // A key that the drive accepts stays as it is, even with a "%" in it.
    natural.push_back(needs_escape(key, traits) ? escape_all(key, traits) : std::string(key));
    const std::string f = folded(natural.back());
    for (std::size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      folders.insert(f.substr(0, slash));
  }
  std::unordered_set<std::string> used;
  used.reserve(keys.size());
  std::vector<bool> done(keys.size(), false);
  const auto take = [&](std::size_t i, const std::string& base) {
    std::string f = folded(base);
    // With folded case, a file "Foo" beside "foo/x" meets the folder "FOO" here and is refused, so
    // it ends up as "Foo%~2".
    if (folders.contains(f) || used.contains(f)) return false;
    used.insert(std::move(f));
    if (base != keys[i]) bases.emplace(std::string(keys[i]), base);
    done[i] = true;
    return true;
  };
  // What an earlier run named a file stays its name while no other file has
  // taken it, so that a second run copies nothing again.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto old = recorded(keys[i]);
    // A recorded name may come from a drive with other rules or belong to another key, so it must
    // both fit this drive and lead back to this key.
    if (old && !needs_escape(*old, traits) && stored_base_matches(*old, keys[i])) (void)take(i, *old);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (done[i] || take(i, natural[i])) continue;
    // Marks go on the fully escaped form, so that unescape can undo them: "50%.txt" becomes
    // "50%25%~2.txt". Each n gives a new name, so the loop ends once one is free.
    const std::string escaped = escape_all(keys[i], traits);
    for (unsigned n = 2; !take(i, with_mark(escaped, n)); ++n) {
    }
  }
  return bases;
}

// Equality comes first because an unescaped key may hold a bare "%": "100%" is its own base,
// though unescape rejects it.
bool stored_base_matches(std::string_view base, std::string_view key) {
  if (base == key) return true;
  const auto back = unescape(base);
  return back && *back == key;
}

std::optional<std::size_t> stored_suffix_length(std::string_view stored, std::string_view key) {
  for (std::string_view suffix : kStoredSuffixes) {
    if (!stored.ends_with(suffix)) continue;
    // An ending that belongs to the file's own name is passed over, because the rest then no
    // longer leads back to the key.
    if (stored_base_matches(stored.substr(0, stored.size() - suffix.size()), key)) return suffix.size();
  }
  return std::nullopt;
}

// Reads the mask from /proc because umask() can report it only by replacing it, which every thread
// of the process would feel. Falls back to 022 when the line is absent or unreadable.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // The digits are octal: stoul skips the tab in front of "0022" and gives 18, which is 022.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (...) {
      break;
    }
  }
  return 022;
}

}  // namespace mossgrove
