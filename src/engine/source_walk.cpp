#include "engine/source_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "engine/paths.h"
#include "store/logging.h"
#include "support/folder_walk.h"
#include "support/ordered_pool.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// The match states a folder hands to its entries: one over the path below the
// source (where the patterns apply) and one over the whole path, so that a
// pattern naming the source's own absolute path keeps working. Folders above
// the source never take part component by component.
struct MatchStates {
  ExclusionMatcher::State relative;
  ExclusionMatcher::State full;
};

struct PairHash {
  std::size_t operator()(const std::pair<dev_t, ino_t>& p) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(p.second) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(p.first));
  }
};

// One walk can serve two listings: the filtered one of the files to back up
// (patterns and device names applied, excluded folders not entered) and the
// unfiltered one of every plain file (nothing left out). A folder is entered
// while either listing still needs it.
//
// Folders are read on a few threads at once (a large tree is mostly waiting
// on the file system, one folder at a time): each folder's entries, and the
// size and time of each file the listing takes, read relative to the open
// folder. The calling thread goes down the folders as they are read, depth
// first in the order the file system listed each folder's entries, and hands
// out the files; so the listing is the same whatever the threads did. The
// readers take the newest folder found first, which keeps them just ahead of
// the calling thread, and what was handed out is let go at once.
class Walker {
 public:
  // A listed file's size and modification time, as read in its folder.
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::uint32_t mode = 0;
  };
  // (full path, path below the source, name, the file's metadata or none)
  using Visit = std::function<void(const std::string&, std::string_view, std::string_view, const Stamp*)>;
  // (full path, name, whether the filtered listing takes the file too: it is
  // visited there right after)
  using VisitAll = std::function<void(const std::string&, std::string_view, bool)>;

  Walker(const ExclusionMatcher* matcher, bool device_names, const Visit* visit, const VisitAll* visit_all,
         const SourceWalkExtras& extras)
      : matcher_(matcher), device_names_(device_names), visit_(visit), visit_all_(visit_all), extras_(extras) {}

  void run(const std::string& source) {
    MatchStates states;
    const bool filtered = visit_ != nullptr;
    if (filtered && filtering()) {
      states.relative = matcher_->start();
      states.full = matcher_->start();
      matcher_->feed(states.full, utf8_lossy(source));
      if (source.empty() || source.back() != '/') matcher_->feed(states.full, "/");
    }
    if (!filtered && visit_all_ == nullptr) return;
    // A destination inside the source is never walked: each run would copy
    // the previous backup into itself.
    if (extras_.skip_folder) {
      struct stat st{};
      if (::stat(extras_.skip_folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        seen_.emplace(st.st_dev, st.st_ino);
        seen_all_.emplace(st.st_dev, st.st_ino);
      }
    }
    Folder top;
    top.path = source;
    top.states = std::move(states);
    top.filtered = filtered;
    top.all = visit_all_ != nullptr;
    Readers readers(*this, top);
    std::string prefix = source;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    hand_out(top, prefix, "");
  }

 private:
  // One entry of a folder as read: its name in the folder's name buffer.
  struct Entry {
    std::uint32_t name_off = 0;
    std::uint8_t name_len = 0;  // names are at most 255 bytes
    EntryKind kind = EntryKind::Other;
    bool take = false;     // a file the filtered listing takes
    bool stamped = false;  // its size and time were read
  };

  // A folder as a reader left it for the hand-out.
  struct Folder {
    std::string path;    // its full path
    // The open folder that holds it, in which its name (at `name_off` in
    // `path`) is opened; none: it is opened by its path.
    std::shared_ptr<const UniqueFd> parent;
    std::uint32_t name_off = 0;
    std::uint32_t depth = 0;  // 0: the source
    SourceFolders::Stamp own;  // its bits and time, as opened
    MatchStates states;  // the patterns' state at this folder, when filtering
    bool filtered = false;  // the listings this folder feeds
    bool all = false;
    int error = 0;  // errno of a folder that could not be read
    std::string names;
    std::vector<Entry> entries;  // in the order the file system listed them
    std::vector<Stamp> stamps;   // one per entry with `stamped`, in order
    std::vector<std::unique_ptr<Folder>> subs;  // one per folder entry, in order; null: not entered
    bool read = false;  // under the queue's lock
  };

  // The reading threads, from the first folder until every folder found is
  // read, or (when the calling thread leaves early) until they stop.
  class Readers {
   public:
    Readers(Walker& walker, Folder& top) : walker_(walker) {
      walker.queue_.push_back(&top);
      walker.unfinished_ = 1;
      const std::size_t count = default_pool_size();
      threads_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([&walker] { walker.read_queued(); });
    }
    ~Readers() {
      {
        std::lock_guard lock(walker_.queue_mutex_);
        walker_.stopping_ = true;
      }
      walker_.queue_ready_.notify_all();
      for (auto& t : threads_) t.join();
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

   private:
    Walker& walker_;
    std::vector<std::thread> threads_;
  };

  const ExclusionMatcher* matcher_;
  bool device_names_;
  const Visit* visit_;
  const VisitAll* visit_all_;
  const SourceWalkExtras& extras_;
  // Each listing keeps its own record of the folders it entered, so that the
  // other listing entering a folder first changes nothing for it. Bind mounts
  // can make a folder its own descendant, or show it twice: neither listing
  // ever enters one folder twice.
  std::mutex seen_mutex_;
  std::unordered_set<std::pair<dev_t, ino_t>, PairHash> seen_;
  std::unordered_set<std::pair<dev_t, ino_t>, PairHash> seen_all_;

  // The folders found and not read yet, and how many are queued or being
  // read; the folder the calling thread waits for.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::condition_variable folder_read_;
  std::vector<Folder*> queue_;
  std::size_t unfinished_ = 0;
  const Folder* awaited_ = nullptr;
  bool stopping_ = false;

  // The hand-out's folders from the source down to the one it is in, and the
  // folder of the last file whose folders went to extras_.folders.
  std::vector<const Folder*> handing_;
  std::string last_parent_;

  bool filtering() const { return matcher_ != nullptr && !matcher_->empty(); }

  void feed(MatchStates& states, std::string_view text) const {
    matcher_->feed(states.relative, text);
    matcher_->feed(states.full, text);
  }
  bool accepts(const MatchStates& states) const {
    return matcher_->accepts(states.relative) || matcher_->accepts(states.full);
  }

  void report(const std::string& path, const std::string& error) {
    if (extras_.errors) extras_.errors->push_back({path, error});
  }

  void read_queued() {
    MatchStates scratch;  // a file name's states, reused so no file allocates them
    std::vector<FolderEntry> listing;
    for (;;) {
      Folder* folder = nullptr;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || unfinished_ == 0; });
        if (stopping_ || queue_.empty()) return;
        // Newest first: the readers stay deep, just ahead of the hand-out.
        folder = queue_.back();
        queue_.pop_back();
      }
      std::vector<Folder*> found;
      read_one(*folder, scratch, listing, found);
      bool done = false;
      bool awaited = false;
      {
        std::lock_guard lock(queue_mutex_);
        // Reversed, so the first subfolder is read first.
        queue_.insert(queue_.end(), found.rbegin(), found.rend());
        unfinished_ += found.size();
        --unfinished_;
        done = unfinished_ == 0;
        folder->read = true;
        awaited = awaited_ == folder;
      }
      if (awaited) folder_read_.notify_one();
      if (done || found.size() > 1) {
        queue_ready_.notify_all();
      } else if (found.size() == 1) {
        queue_ready_.notify_one();
      }
    }
  }

  void wait_until_read(const Folder& f) {
    std::unique_lock lock(queue_mutex_);
    awaited_ = &f;
    folder_read_.wait(lock, [&] { return f.read; });
    awaited_ = nullptr;
  }

  bool claim(std::unordered_set<std::pair<dev_t, ino_t>, PairHash>& seen, dev_t dev, ino_t ino) {
    std::lock_guard lock(seen_mutex_);
    return seen.emplace(dev, ino).second;
  }

  // A folder's descriptor stays open for its subfolders, which are opened
  // in it by name: one step each, where their full path is a lookup of every
  // folder above them, and a link put in a subfolder's place is never
  // followed. Below this depth subfolders are opened by their path: the
  // readers take the newest folder first, so the folders held open are
  // about one per level for each reader, and a deep tree read on several
  // threads cannot hold descriptors by the hundred.
  static constexpr std::uint32_t kHeldDepth = 24;

  void read_one(Folder& f, MatchStates& scratch, std::vector<FolderEntry>& listing, std::vector<Folder*>& found) {
    if (f.path.size() >= PATH_MAX) {
      // Everything after the walk reaches a file by its full path: a folder
      // whose path the system refuses is one the run cannot read.
      f.parent.reset();
      f.error = ENAMETOOLONG;
      return;
    }
    UniqueFd fd;
    struct stat own{};
    const bool relative = f.parent != nullptr;
    // The source itself may be a link to a folder; nothing below it is followed.
    const bool read = read_folder_at(relative ? f.parent->get() : AT_FDCWD, f.path.c_str() + (relative ? f.name_off : 0),
                                     f.depth > 0, listing, own, &fd);
    const int error = errno;
    f.parent.reset();
    if (!read) {
      f.error = error == 0 ? EIO : error;
      return;
    }
    const dev_t dev = own.st_dev;
    const ino_t ino = own.st_ino;
    f.own = {own.st_mtim.tv_sec, static_cast<std::uint32_t>(own.st_mtim.tv_nsec),
             static_cast<std::uint32_t>(own.st_mode & 07777)};
    if (f.filtered && !claim(seen_, dev, ino)) f.filtered = false;
    if (f.all && !claim(seen_all_, dev, ino)) f.all = false;
    if (!f.filtered && !f.all) return;

    std::string prefix = f.path;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    f.entries.reserve(listing.size());
    for (const FolderEntry& e : listing) {
      Entry entry;
      entry.name_off = static_cast<std::uint32_t>(f.names.size());
      entry.name_len = static_cast<std::uint8_t>(std::min<std::size_t>(e.name.size(), 255));
      entry.kind = e.kind;
      f.names.append(e.name, 0, entry.name_len);
      if (e.kind == EntryKind::File) {
        if (f.filtered && lists(f.states, e.name, prefix, scratch)) {
          entry.take = true;
          struct stat st{};
          entry.stamped = ::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
          if (entry.stamped)
            f.stamps.push_back({static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                static_cast<std::uint32_t>(st.st_mode & 07777)});
        }
      } else if (e.kind == EntryKind::Folder) {
        f.subs.push_back(sub_folder(f, e.name, prefix));
        if (f.subs.back()) found.push_back(f.subs.back().get());
      }
      f.entries.push_back(entry);
    }
    if (!found.empty() && f.depth < kHeldDepth) {
      // Closed once the last of them is opened.
      const auto held = std::make_shared<const UniqueFd>(std::move(fd));
      for (Folder* sub : found) sub->parent = held;
    }
  }

  // The folder `name` of `parent` as a reader will read it; none when
  // no listing needs it.
  std::unique_ptr<Folder> sub_folder(const Folder& parent, const std::string& name, const std::string& prefix) {
    auto sub = std::make_unique<Folder>();
    sub->filtered = parent.filtered;
    sub->all = parent.all;
    if (parent.filtered && filtering()) {
      const bool valid = is_valid_utf8(name);
      // Every file below carries this folder's name as a component.
      if (valid && matcher_->matches(name)) {
        sub->filtered = false;
      } else {
        sub->states = parent.states;
        feed(sub->states, valid ? name : utf8_lossy(name));
        feed(sub->states, "/");
      }
    }
    if (!sub->filtered && !sub->all) return nullptr;
    sub->path = prefix + name;
    sub->name_off = static_cast<std::uint32_t>(prefix.size());
    sub->depth = parent.depth + 1;
    return sub;
  }

  // `f`'s files in order, each folder's at its place, going down as the
  // entries come. `prefix` is `f`'s path with a trailing "/", `rel` the
  // folder below the source with a trailing "/" (empty at the top). What is
  // handed out is let go on the way.
  void hand_out(Folder& f, const std::string& prefix, const std::string& rel) {
    wait_until_read(f);
    if (f.error != 0) {
      if (f.filtered) report(f.path, os_error_text(f.error));
      return;
    }
    handing_.push_back(&f);
    hand_out_entries(f, prefix, rel);
    handing_.pop_back();
  }

  // The folders of a listed file that the last one did not share, with the
  // bits and time each had when it was read.
  void note_folders(std::string_view relative) {
    std::string_view last = last_parent_;
    each_parent_folder(relative, last, [&](std::string_view folder) {
      const auto depth = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      extras_.folders->add(handing_[depth]->own);
    });
    if (last.data() != last_parent_.data()) last_parent_.assign(last);
  }

  void hand_out_entries(Folder& f, const std::string& prefix, const std::string& rel) {
    std::string full;
    std::string sub_rel;
    std::size_t next_sub = 0;
    std::size_t next_stamp = 0;
    for (const Entry& e : f.entries) {
      const std::string_view name(f.names.data() + e.name_off, e.name_len);
      if (e.kind == EntryKind::Folder) {
        std::unique_ptr<Folder> sub = std::move(f.subs[next_sub++]);
        if (!sub) continue;
        std::string child = prefix;
        child.append(name);
        child.push_back('/');
        std::string child_rel = rel;
        child_rel.append(name);
        child_rel.push_back('/');
        hand_out(*sub, child, child_rel);
        continue;
      }
      if (e.kind != EntryKind::File) continue;  // links of every kind, devices, pipes, sockets
      full.assign(prefix).append(name);
      if (f.all) (*visit_all_)(full, name, e.take);
      if (!e.take) continue;
      sub_rel.assign(rel).append(name);
      const Stamp* stamp = e.stamped ? &f.stamps[next_stamp++] : nullptr;
      if (extras_.folders) note_folders(sub_rel);
      (*visit_)(full, sub_rel, name, stamp);
    }
  }

  // Whether a plain file of a folder the listing enters is listed: not
  // excluded by the patterns, and no reserved device name.
  bool lists(const MatchStates& states, const std::string& name, const std::string& prefix, MatchStates& s) const {
    if (filtering()) {
      const bool valid = is_valid_utf8(name);
      s.relative.bits.assign(states.relative.bits.begin(), states.relative.bits.end());
      s.full.bits.assign(states.full.bits.begin(), states.full.bits.end());
      feed(s, valid ? name : utf8_lossy(name));
      if (accepts(s)) return false;
      if (valid && matcher_->matches(name)) return false;
    }
    if (device_names_ && paths::is_reserved_device_name(utf8_lossy(name))) {
      log_debug("backup", "Skipping Windows reserved filename", {{"path", utf8_lossy(prefix + name)}});
      return false;
    }
    return true;
  }
};

}  // namespace

bool is_excluded_below(const ExclusionMatcher& matcher, std::string_view full_path, std::string_view relative_path) {
  if (matcher.empty()) return false;
  return matcher.is_excluded(relative_path) || matcher.matches(full_path);
}

SourceFile::SourceFile(const fs::path& full, const fs::path& relative, std::string_view key_text) {
  const std::string& f = full.native();
  const std::string& r = relative.native();
  const std::string made = key_text.empty() ? paths::relative_key(relative) : std::string();
  const std::string_view key = key_text.empty() ? std::string_view(made) : key_text;
  if (f.size() >= r.size() && std::string_view(f).substr(f.size() - r.size()) == r) {
    prefix_ = std::make_shared<const std::string>(f.substr(0, f.size() - r.size()));
  } else {
    prefix_ = std::make_shared<const std::string>(f);
    prefix_is_full_ = true;
  }
  set_texts(r, key);
}

SourceFile::SourceFile(std::string_view full, std::size_t relative_length, std::string_view key)
    : prefix_(std::make_shared<const std::string>(full.substr(0, full.size() - relative_length))) {
  set_texts(full.substr(full.size() - relative_length), key);
}

SourceFile::SourceFile(std::shared_ptr<const std::string> prefix, std::string_view relative, std::string_view key)
    : prefix_(std::move(prefix)) {
  set_texts(relative, key);
}

SourceFile::SourceFile(const SourceFile& other)
    : prefix_(other.prefix_),
      rel_len_(other.rel_len_),
      key_len_(other.key_len_),
      size_(other.size_),
      mtime_sec_(other.mtime_sec_),
      mtime_nsec_(other.mtime_nsec_),
      mode_(other.mode_),
      prefix_is_full_(other.prefix_is_full_) {
  set_texts(other.relative_text(), other.key());
}

SourceFile& SourceFile::operator=(const SourceFile& other) {
  if (this != &other) *this = SourceFile(other);
  return *this;
}

void SourceFile::set_texts(std::string_view relative, std::string_view key) {
  rel_len_ = static_cast<std::uint32_t>(relative.size());
  const bool own_key = key != relative;
  key_len_ = own_key ? static_cast<std::uint32_t>(key.size()) : kKeyIsRelative;
  // Copied before the old block goes: either text may lie in it.
  std::unique_ptr<char[]> text(new char[relative.size() + (own_key ? key.size() + 1 : 0)]);
  std::copy(relative.begin(), relative.end(), text.get());
  if (own_key) {
    text[relative.size()] = '\0';
    std::copy(key.begin(), key.end(), text.get() + relative.size() + 1);
  }
  text_ = std::move(text);
}

std::string SourceFile::full_text() const {
  if (!prefix_) return std::string(relative_text());
  if (prefix_is_full_) return *prefix_;
  std::string full;
  full.reserve(prefix_->size() + rel_len_);
  full.append(*prefix_).append(relative_text());
  return full;
}

std::string_view SourceFile::name() const {
  const std::string_view rel = relative_text();
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher) {
  return collect_source_files(source, matcher, nullptr);
}

void PlainListing::for_each(const std::vector<SourceFile>& listed,
                            const std::function<void(std::string_view, std::string_view)>& visit) const {
  const auto name_of = [](std::string_view full) {
    const std::size_t slash = full.rfind('/');
    return slash == std::string_view::npos ? full : full.substr(slash + 1);
  };
  auto unlisted = unlisted_.begin();
  auto absent = absent_.begin();
  for (std::size_t i = 0; i <= listed.size(); ++i) {
    for (; unlisted != unlisted_.end() && unlisted->position == i; ++unlisted)
      visit(unlisted->full_path, name_of(unlisted->full_path));
    if (i == listed.size()) break;
    if (absent != absent_.end() && *absent == i) {
      ++absent;
      continue;
    }
    visit(listed[i].full_text(), listed[i].name());
  }
}

void PlainListing::add_unlisted(std::string full_path, std::size_t position) {
  unlisted_.push_back({std::move(full_path), position});
}

void PlainListing::add_absent(std::size_t position) { absent_.push_back(position); }

void walk_source_files(const fs::path& source, const ExclusionMatcher& matcher, const SourceWalkExtras& extras,
                       const std::function<void(const std::string&, std::string_view, std::string_view)>& visit) {
  Walker::Visit each = [&](const std::string& full, std::string_view rel, std::string_view name,
                           const Walker::Stamp*) { visit(full, rel, name); };
  Walker(&matcher, paths::kPlatformReservesDeviceNames, &each, nullptr, extras).run(source.native());
}

std::string source_not_found_text(std::string_view source) {
  return "Source folder not found: " + std::string(source) + "\n\nMake sure the folder exists and is accessible.";
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher,
                                             PlainListing* all_plain_files) {
  return collect_source_files(source, matcher, all_plain_files, SourceWalkExtras{});
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher,
                                             PlainListing* all_plain_files, const SourceWalkExtras& extras) {
  std::vector<SourceFile> files;
  struct stat st{};
  if (stat(source.c_str(), &st) != 0) {
    if (extras.errors) extras.errors->push_back({source.native(), last_os_error_text()});
    return files;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string name = paths::file_name_text(source);
    if (name.empty()) name = "file";
    files.emplace_back(source, fs::path(name), name);
    if (S_ISREG(st.st_mode)) files.back().set_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                                    static_cast<std::uint32_t>(st.st_mode & 07777));
    if (all_plain_files && !S_ISREG(st.st_mode)) all_plain_files->add_absent(0);
    return files;
  }
  // Whether the unfiltered listing holds the file visited next.
  bool in_tree = false;
  // Every file's path begins with the source folder's: held once.
  std::string top = source.native();
  if (top.empty() || top.back() != '/') top.push_back('/');
  const auto prefix = std::make_shared<const std::string>(std::move(top));
  // Room for the files the caller expects and a few more; past that the
  // listing grows by an eighth at a time, since doubling a listing of this
  // size holds three times what it needs while it moves.
  if (extras.expected_files > 0) files.reserve(extras.expected_files + extras.expected_files / 64 + 64);
  Walker::Visit visit = [&](const std::string& full, std::string_view rel, std::string_view, const Walker::Stamp* meta) {
    // The walk's relative text already has "/" between its parts.
    static_assert(paths::kKeySeparator == '/');
    if (all_plain_files && !in_tree) all_plain_files->add_absent(files.size());
    in_tree = false;
    if (files.size() == files.capacity() && files.size() >= 4096) files.reserve(files.size() + files.size() / 8);
    const std::string made = is_valid_utf8(rel) ? std::string() : paths::relative_key(fs::path(std::string(rel)));
    const std::string_view key = made.empty() ? rel : std::string_view(made);
    if (full.size() == prefix->size() + rel.size() && full.starts_with(*prefix)) {
      files.emplace_back(prefix, rel, key);
    } else {
      files.emplace_back(full, rel.size(), key);
    }
    if (meta) files.back().set_stamp(meta->size, meta->sec, meta->nsec, meta->mode);
  };
  Walker::VisitAll visit_all = [&](const std::string& full, std::string_view, bool listed) {
    if (listed) {
      in_tree = true;
    } else {
      all_plain_files->add_unlisted(full, files.size());
    }
  };
  Walker(&matcher, paths::kPlatformReservesDeviceNames, &visit, all_plain_files ? &visit_all : nullptr, extras)
      .run(source.native());
  return files;
}

void walk_plain_files(const fs::path& source,
                      const std::function<void(const std::string& full_path, std::string_view name)>& visit) {
  struct stat st{};
  if (stat(source.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) visit(source.native(), source.filename().native());
    return;
  }
  Walker::VisitAll inner = [&](const std::string& full, std::string_view name, bool) {
    visit(full, name);
  };
  const SourceWalkExtras none;
  Walker(nullptr, false, nullptr, &inner, none).run(source.native());
}

}  // namespace mossgrove
