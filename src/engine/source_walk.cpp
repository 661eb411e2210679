#include "engine/source_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "engine/paths.h"
#include "store/logging.h"
#include "support/folder_walk.h"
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

// One walk can serve two listings: the filtered one of the files to back up
// (patterns and device names applied, excluded folders not entered) and the
// unfiltered one of every plain file (nothing left out). A folder is entered
// while either listing still needs it.
class Walker {
 public:
  // A listed file's size and modification time, as read in its folder.
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
  };
  // (full path, path below the source, name, the file's metadata or none)
  using Visit = std::function<void(const std::string&, std::string_view, std::string_view, const Stamp*)>;

  Walker(const ExclusionMatcher* matcher, bool device_names, const Visit* visit, const Visit* visit_all,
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
    std::string prefix = source;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    folder(source, prefix, "", states, filtered, visit_all_ != nullptr);
  }

 private:
  const ExclusionMatcher* matcher_;
  bool device_names_;
  const Visit* visit_;
  const Visit* visit_all_;
  const SourceWalkExtras& extras_;
  // Each listing keeps its own record of the folders it saw, so that the
  // other listing entering a folder first changes nothing for it.
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::set<std::pair<dev_t, ino_t>> seen_all_;
  MatchStates scratch_;  // a file name's states, reused so no file allocates them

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

  // `path` is the folder as opened; `prefix` is `path` with a trailing "/";
  // `rel` is the folder below the source with a trailing "/" (empty at the top).
  // `filtered` and `all` say which listings this folder still feeds.
  void folder(const std::string& path, const std::string& prefix, const std::string& rel, const MatchStates& states,
              bool filtered, bool all) {
    std::vector<FolderEntry> entries;
    dev_t dev{};
    ino_t ino{};
    UniqueFd fd;
    if (!read_folder(path, entries, dev, ino, filtered ? &fd : nullptr)) {
      if (filtered) report(path, last_os_error_text());
      return;
    }
    // Bind mounts can make a folder its own descendant; never list one twice.
    if (filtered && !seen_.emplace(dev, ino).second) filtered = false;
    if (all && !seen_all_.emplace(dev, ino).second) all = false;
    if (!filtered && !all) return;

    // The files this folder gives the listing, with their metadata read
    // relative to the open folder (no path lookup from the top), before the
    // folder is closed and the walk goes down.
    std::vector<Listed> listed;
    if (filtered) {
      listed.resize(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const FolderEntry& e = entries[i];
        if (e.kind != EntryKind::File || !lists(states, e.name, prefix)) continue;
        listed[i].take = true;
        struct stat st{};
        listed[i].stamped = ::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (listed[i].stamped)
          listed[i].stamp = {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      }
      fd.reset();
    }

    std::string full;
    std::string sub_rel;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const FolderEntry& e = entries[i];
      if (e.kind == EntryKind::Folder) {
        MatchStates sub;
        bool sub_filtered = filtered;
        if (filtered && filtering()) {
          const bool valid = is_valid_utf8(e.name);
          // Every file below carries this folder's name as a component.
          if (valid && matcher_->matches(e.name)) {
            sub_filtered = false;
          } else {
            sub = states;
            feed(sub, valid ? e.name : utf8_lossy(e.name));
            feed(sub, "/");
          }
        }
        if (!sub_filtered && !all) continue;
        std::string child = prefix + e.name;
        folder(child, child + "/", rel + e.name + "/", sub, sub_filtered, all);
        continue;
      }
      if (e.kind != EntryKind::File) continue;  // links of every kind, devices, pipes, sockets
      full.assign(prefix).append(e.name);
      if (all) (*visit_all_)(full, std::string_view(), e.name, nullptr);
      if (!filtered || !listed[i].take) continue;
      sub_rel.assign(rel).append(e.name);
      (*visit_)(full, sub_rel, e.name, listed[i].stamped ? &listed[i].stamp : nullptr);
    }
  }

  struct Listed {
    bool take = false;
    bool stamped = false;
    Stamp stamp;
  };

  // Whether a plain file of a folder the listing enters is listed: not
  // excluded by the patterns, and no reserved device name.
  bool lists(const MatchStates& states, const std::string& name, const std::string& prefix) {
    if (filtering()) {
      const bool valid = is_valid_utf8(name);
      MatchStates& s = scratch_;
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
  text_ = f;
  full_len_ = static_cast<std::uint32_t>(f.size());
  if (f.size() >= r.size() && std::string_view(f).substr(f.size() - r.size()) == r) {
    rel_off_ = static_cast<std::uint32_t>(f.size() - r.size());
  } else {
    text_.push_back('\0');
    rel_off_ = static_cast<std::uint32_t>(text_.size());
    text_.append(r);
  }
  rel_len_ = static_cast<std::uint32_t>(r.size());
  if (key != relative_text()) {
    text_.push_back('\0');
    key_off_ = static_cast<std::uint32_t>(text_.size());
    text_.append(key);
  }
}

SourceFile::SourceFile(std::string_view full, std::size_t relative_length, std::string_view key)
    : text_(full),
      full_len_(static_cast<std::uint32_t>(full.size())),
      rel_off_(static_cast<std::uint32_t>(full.size() - relative_length)),
      rel_len_(static_cast<std::uint32_t>(relative_length)) {
  if (key != relative_text()) {
    text_.push_back('\0');
    key_off_ = static_cast<std::uint32_t>(text_.size());
    text_.append(key);
  }
}

std::string_view SourceFile::name() const {
  const std::string_view rel = relative_text();
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher) {
  return collect_source_files(source, matcher, nullptr);
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher,
                                             std::vector<PlainFile>* all_plain_files) {
  return collect_source_files(source, matcher, all_plain_files, SourceWalkExtras{});
}

std::vector<SourceFile> collect_source_files(const fs::path& source, const ExclusionMatcher& matcher,
                                             std::vector<PlainFile>* all_plain_files, const SourceWalkExtras& extras) {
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
    if (S_ISREG(st.st_mode)) files.back().set_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (all_plain_files && S_ISREG(st.st_mode))
      all_plain_files->push_back({source.native()});
    return files;
  }
  Walker::Visit visit = [&](const std::string& full, std::string_view rel, std::string_view, const Walker::Stamp* meta) {
    // The walk's relative text already has "/" between its parts.
    static_assert(paths::kKeySeparator == '/');
    if (is_valid_utf8(rel)) {
      files.emplace_back(full, rel.size(), rel);
    } else {
      files.emplace_back(full, rel.size(), utf8_lossy(rel));
    }
    if (meta) files.back().set_stamp(meta->size, meta->sec, meta->nsec);
  };
  Walker::Visit visit_all = [&](const std::string& full, std::string_view, std::string_view, const Walker::Stamp*) {
    all_plain_files->push_back({full});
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
  Walker::Visit inner = [&](const std::string& full, std::string_view, std::string_view name, const Walker::Stamp*) {
    visit(full, name);
  };
  const SourceWalkExtras none;
  Walker(nullptr, false, nullptr, &inner, none).run(source.native());
}

}  // namespace mossgrove
