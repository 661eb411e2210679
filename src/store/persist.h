#pragma once

// Keeps the data files whole across crashes, power loss and damage: atomic
// replacement through a flushed temporary file, and reading with recovery from
// a ".bak" sibling that every good read refreshes.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace mossgrove {

template <class T>
struct LoadOutcome {
  enum class Kind { Loaded, Absent, Recovered, Unrecoverable };
  Kind kind;
  std::optional<T> value;  // set for Loaded and Recovered

  static LoadOutcome loaded(T v) { return {Kind::Loaded, std::move(v)}; }
  static LoadOutcome absent() { return {Kind::Absent, std::nullopt}; }
  static LoadOutcome recovered(T v) { return {Kind::Recovered, std::move(v)}; }
  static LoadOutcome unrecoverable() { return {Kind::Unrecoverable, std::nullopt}; }
};

// The path in the same folder whose file name is that of `path` + `suffix`.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Replaces the file at `path` with exactly `bytes`: a fresh temporary file
// beside it is written, flushed to disk and renamed over the target, then the
// folder is flushed so the rename itself survives a power loss. A failure
// leaves the target as it was and no temporary file behind. `mode`, when
// given, is the new file's exact permission bits (a program keeps its own).
Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<mode_t> mode = std::nullopt);

// Copies a damaged data file aside as name + ".corrupt-" + UTC stamp, at most
// once per path per process.
void set_aside_corrupt(const std::filesystem::path& path);

namespace detail {
enum class ReadStatus { Ok, NotFound, Failed };
// Reads the whole file; Failed also for content that is not valid UTF-8.
ReadStatus read_text_file(const std::filesystem::path& path, std::string& out);
}  // namespace detail

template <class T>
LoadOutcome<T> recover_from_backup(const std::filesystem::path& path,
                                   const std::function<Result<T>(std::string_view)>& parse) {
  set_aside_corrupt(path);
  std::string text;
  if (detail::read_text_file(sibling_with_suffix(path, ".bak"), text) != detail::ReadStatus::Ok)
    return LoadOutcome<T>::unrecoverable();
  auto parsed = parse(text);
  if (!parsed) return LoadOutcome<T>::unrecoverable();
  return LoadOutcome<T>::recovered(std::move(*parsed));
}

// Reads and parses the file; falls back to its ".bak" sibling when the file
// is unreadable or does not parse. Never fails: reasons are dropped.
template <class T>
LoadOutcome<T> load_with_recovery(const std::filesystem::path& path,
                                  const std::function<Result<T>(std::string_view)>& parse) {
  std::string text;
  switch (detail::read_text_file(path, text)) {
    case detail::ReadStatus::NotFound: return LoadOutcome<T>::absent();
    case detail::ReadStatus::Failed: return recover_from_backup<T>(path, parse);
    case detail::ReadStatus::Ok: break;
  }
  auto parsed = parse(text);
  if (!parsed) return recover_from_backup<T>(path, parse);
  (void)atomic_write(sibling_with_suffix(path, ".bak"), text);
  return LoadOutcome<T>::loaded(std::move(*parsed));
}

}  // namespace mossgrove
