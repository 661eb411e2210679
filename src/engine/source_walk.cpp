#include "engine/source_walk.h"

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
  using Visit = std::function<void(const std::string&, const std::string&, std::string_view)>;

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
    if (!read_folder(path, entries, dev, ino)) {
      if (filtered) report(path, last_os_error_text());
      return;
    }
    // Bind mounts can make a folder its own descendant; never list one twice.
    if (filtered && !seen_.emplace(dev, ino).second) filtered = false;
    if (all && !seen_all_.emplace(dev, ino).second) all = false;
    if (!filtered && !all) return;
    std::string full;
    for (const auto& e : entries) {
      const bool valid = !filtered || !filtering() || is_valid_utf8(e.name);
      if (e.kind == EntryKind::Folder) {
        MatchStates sub;
        bool sub_filtered = filtered;
        if (filtered && filtering()) {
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
      if (all) (*visit_all_)(full, std::string(), e.name);
      if (!filtered) continue;
      if (filtering()) {
        MatchStates& s = scratch_;
        s.relative.bits.assign(states.relative.bits.begin(), states.relative.bits.end());
        s.full.bits.assign(states.full.bits.begin(), states.full.bits.end());
        feed(s, valid ? e.name : utf8_lossy(e.name));
        if (accepts(s)) continue;
        if (valid && matcher_->matches(e.name)) continue;
      }
      if (device_names_ && paths::is_reserved_device_name(utf8_lossy(e.name))) {
        log_debug("backup", "Skipping Windows reserved filename", {{"path", utf8_lossy(full)}});
        continue;
      }
      (*visit_)(full, rel + e.name, e.name);
    }
  }
};

}  // namespace

bool is_excluded_below(const ExclusionMatcher& matcher, std::string_view full_path, std::string_view relative_path) {
  if (matcher.empty()) return false;
  return matcher.is_excluded(relative_path) || matcher.matches(full_path);
}

SourceFile::SourceFile(fs::path full, fs::path relative, std::string key_text)
    : full_path(std::move(full)), relative_path(std::move(relative)), key(std::move(key_text)) {
  if (key.empty()) key = paths::relative_key(relative_path);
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
    files.push_back({source, fs::path(name), name});
    if (all_plain_files && S_ISREG(st.st_mode))
      all_plain_files->push_back({source.native(), source.filename().native()});
    return files;
  }
  Walker::Visit visit = [&](const std::string& full, const std::string& rel, std::string_view) {
    // The walk's relative text already has "/" between its parts.
    static_assert(paths::kKeySeparator == '/');
    files.push_back({fs::path(full), fs::path(rel), utf8_lossy(rel)});
  };
  Walker::Visit visit_all = [&](const std::string& full, const std::string&, std::string_view name) {
    all_plain_files->push_back({full, std::string(name)});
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
  Walker::Visit inner = [&](const std::string& full, const std::string&, std::string_view name) {
    visit(full, name);
  };
  const SourceWalkExtras none;
  Walker(nullptr, false, nullptr, &inner, none).run(source.native());
}

}  // namespace mossgrove
