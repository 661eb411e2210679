#include "support/write_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// A journal grows by a record a temporary file; past this size it is written
// anew with only the files still open.
constexpr std::uint64_t kRotateAt = 1 << 20;
// The most of a dead journal that is read: far above what a writer keeps.
constexpr std::size_t kMaxJournalBytes = std::size_t{64} << 20;

constexpr std::string_view kJournalPrefix = "writer-";

// One record: "<dev hex> <ino hex> <path length> <path bytes>\n", or, for a
// file about to be made, "- - <path length> <path bytes>\n".
std::string record_text(const fs::path& path, const struct stat* meta) {
  const std::string& bytes = path.native();
  std::string out = meta ? fmt::format("{:x} {:x} {} ", static_cast<std::uint64_t>(meta->st_dev),
                                       static_cast<std::uint64_t>(meta->st_ino), bytes.size())
                         : fmt::format("- - {} ", bytes.size());
  out += bytes;
  out += '\n';
  return out;
}

struct Record {
  bool made = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// The records of a journal; a record cut short (a writer killed while it
// wrote one) ends the list.
std::vector<Record> parse_records(std::string_view text) {
  std::vector<Record> out;
  std::size_t at = 0;
  const auto number = [&](int base, std::uint64_t& value) {
    const std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos || space == at) return false;
    const std::string digits(text.substr(at, space - at));
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || end != digits.c_str() + digits.size()) return false;
    at = space + 1;
    return true;
  };
  while (at < text.size()) {
    std::uint64_t dev = 0, ino = 0, length = 0;
    const bool made = !text.substr(at).starts_with("- - ");
    if (!made) {
      at += 4;
    } else if (!number(16, dev) || !number(16, ino)) {
      break;
    }
    if (!number(10, length)) break;
    if (length == 0 || length > text.size() - at || at + length >= text.size() || text[at + length] != '\n') break;
    out.push_back({made, static_cast<dev_t>(dev), static_cast<ino_t>(ino), std::string(text.substr(at, length))});
    at += length + 1;
  }
  return out;
}

// Removes the file a record names, only where its path still names that very
// file: a regular file with the recorded device and inode, or, recorded only
// before it was made, an empty regular file with no permission bits (how a
// temporary file is made). Nothing is followed in the last element, and no
// other name is looked at.
bool remove_recorded(const Record& record) {
  const fs::path path(record.path);
  if (!path.is_absolute() || !path.has_filename()) return false;
  UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  const std::string name = path.filename().native();
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (record.made ? st.st_dev != record.dev || st.st_ino != record.ino : (st.st_mode & 07777) != 0 || st.st_size != 0)
    return false;
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

// Creates a journal file in `folder` and locks it. A cleaner may take a new
// file for a dead writer's between its creation and its lock and remove it:
// the lock counts only while the path still names the locked file.
Result<std::pair<fs::path, UniqueFd>> make_journal_file(const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmpl = (folder / (std::string(kJournalPrefix) + "XXXXXX")).native();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    int r;
    do {
      r = ::flock(fd.get(), LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const std::string error = last_os_error_text();
      ::unlink(tmpl.c_str());
      return fail(error);
    }
    struct stat locked{}, named{};
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(tmpl.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino)
      return std::make_pair(fs::path(tmpl), std::move(fd));
  }
  return fail("The journal of temporary files could not be locked");
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<fs::path, std::weak_ptr<WriteJournal>>& registry() {
  static std::map<fs::path, std::weak_ptr<WriteJournal>> r;
  return r;
}

}  // namespace

Result<std::shared_ptr<WriteJournal>> WriteJournal::open(const fs::path& folder) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(registry_mutex());
  if (auto existing = registry()[key].lock()) return existing;
  if (auto made = ensure_private_folder(key); !made)
    return fail(fmt::format("Cannot keep the record of temporary files in {}: {}", key.string(), made.error()));
  auto file = make_journal_file(key);
  if (!file)
    return fail(fmt::format("Cannot keep the record of temporary files in {}: {}", key.string(), file.error()));
  std::shared_ptr<WriteJournal> journal(new WriteJournal(key, std::move(file->first), std::move(file->second)));
  registry()[key] = journal;
  return journal;
}

WriteJournal::~WriteJournal() {
  // Whatever is still recorded is this process's to remove: its owners are
  // gone with the journal's last user.
  for (const auto& [path, text] : live_)
    for (const auto& record : parse_records(text)) (void)remove_recorded(record);
  ::unlink(path_.c_str());
}

Status WriteJournal::append(const fs::path& path, std::string text) {
  std::lock_guard lock(mutex_);
  if (auto w = write_all(fd_.get(), text); !w) return w;
  size_ += text.size();
  live_.insert_or_assign(path.native(), std::move(text));
  return {};
}

Status WriteJournal::record_intent(const fs::path& path) { return append(path, record_text(path, nullptr)); }

Status WriteJournal::record(const fs::path& path, const struct stat& meta) {
  return append(path, record_text(path, &meta));
}

void WriteJournal::forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  live_.erase(path.native());
  if (live_.empty()) {
    if (size_ > 0 && ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0) size_ = 0;
  } else if (size_ > kRotateAt) {
    (void)rotate();
  }
}

Status WriteJournal::rotate() {
  // The records still open go into a new journal before the old one goes:
  // a kill in between leaves both, and either names the same files.
  auto file = make_journal_file(folder_);
  if (!file) return fail(file.error());
  std::string text;
  for (const auto& [id, record] : live_) text += record;
  if (auto w = write_all(file->second.get(), text); !w) {
    ::unlink(file->first.c_str());
    return w;
  }
  ::unlink(path_.c_str());
  path_ = std::move(file->first);
  fd_ = std::move(file->second);
  size_ = text.size();
  return {};
}

std::uint64_t clean_dead_journals(const fs::path& folder) {
  std::uint64_t removed = 0;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return 0;
  std::vector<std::string> names;
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.starts_with(kJournalPrefix)) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    // A live writer holds its journal's lock; this process's own journal too,
    // through another open file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat locked{}, named{};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode) ||
        ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || locked.st_dev != named.st_dev ||
        locked.st_ino != named.st_ino)
      continue;
    auto text = read_rest(fd.get(), kMaxJournalBytes);
    if (text)
      for (const auto& record : parse_records(*text))
        if (remove_recorded(record)) ++removed;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  return removed;
}

}  // namespace mossgrove
