#pragma once

// How often a run over many files (a backup, a restore) tells the page how
// far it has come: an event per file would send hundreds of thousands across
// to the page for as many small files.

#include <cstdint>

namespace mossgrove {

class ProgressPace {
 public:
  // After the file at `position` (from 1) of `total` was settled, with
  // `written` bytes written for it: whether its event is due. Every
  // kEveryFiles-th file and the last are; so is the next one once
  // kEveryBytes were written since the last event (a run of a few hundred
  // middling files otherwise shows nothing until its end). Counted in files
  // and bytes, not time, so the events of a run are the same on any number
  // of workers.
  bool due(std::uint64_t position, std::uint64_t total, std::uint64_t written) {
    written_ += written;
    if (position % kEveryFiles != 0 && position != total && written_ < kEveryBytes) return false;
    written_ = 0;
    return true;
  }

  static constexpr std::uint64_t kEveryFiles = 500;
  static constexpr std::uint64_t kEveryBytes = 32 << 20;

 private:
  std::uint64_t written_ = 0;  // since the last event
};

}  // namespace mossgrove
