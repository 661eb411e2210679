#pragma once

// Folder watchers of the jobs with automatic sync: a recursive watch on the
// job's source folder and a task that counts the changes, waits out the job's
// delay and then asks the page to back the job up ("file-changed", then
// "trigger-backup"). A watcher never starts a backup itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/config_records.h"
#include "support/events.h"
#include "triggers/stop_channel.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

inline constexpr const char* kFileChangedEvent = "file-changed";
inline constexpr const char* kTriggerBackupEvent = "trigger-backup";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct WatcherTiming {
  // The spacing of the task's ticks.
  std::chrono::milliseconds tick{100};
  // The pause after each trigger.
  std::chrono::milliseconds cool_down{std::chrono::seconds(120)};
  // The monotonic clock that decides delays and cool-downs; empty: the real one.
  SteadyClock clock;
};

// What every watcher needs from the program around it.
struct WatcherEnv {
  std::shared_ptr<EventSink> events;
  WatcherTiming timing;
};

// The debounce decision of one watcher, kept apart from threads and clocks.
// A batch starts with the first counted change and ends with a trigger once
// the delay has passed since its first change ("max-wait") or its last one
// ("quiet"); a cool-down follows every trigger. Changes seen during the
// cool-down are remembered and give one trigger when it ends, so an edit made
// right after a backup started is not left without a backup.
class DebounceBatch {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Trigger {
    std::uint64_t changed_count;
    const char* reason;  // "quiet", "max-wait" or "after-cool-down"
  };

  DebounceBatch(std::chrono::milliseconds delay, std::chrono::milliseconds cool_down)
      : delay_(delay), cool_down_(cool_down) {}

  // One tick at `now` that took `counted` (non-excluded) notifications.
  std::optional<Trigger> tick(Instant now, std::uint64_t counted);

  bool cooling_down() const { return cool_down_end_.has_value(); }

 private:
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds cool_down_;
  std::uint64_t count_ = 0;
  std::optional<Instant> first_;
  std::optional<Instant> last_;
  std::optional<Instant> cool_down_end_;
  std::uint64_t during_cool_down_ = 0;
};

// Starts watching `source_path` and the task that turns its changes into
// triggers. Patterns see the changed path below the source folder, as the
// backup walk does; changes inside `destination_path` (a destination inside
// the source) never count, or each run's own writes would trigger the next.
// The caller keeps the stop sender (as a rule in WatcherState); dropping it
// ends the watcher.
Result<StopSender> start_file_watcher(const WatcherEnv& env, const std::string& job_id, const std::string& source_path,
                                      const std::vector<std::string>& exclusion_patterns,
                                      std::chrono::milliseconds delay,
                                      const std::optional<std::string>& destination_path = std::nullopt);

// Sends the stop message (waiting for room) and drops the sender; a watcher
// that has already ended counts as stopped.
void stop_file_watcher(StopSender sender);

// The running watchers: job id -> stop sender, behind its own lock held only
// for one lookup, insertion or removal.
class WatcherState : public TriggerRegistry {};

// Starts a watcher for the job with its own settings and records it,
// replacing any watcher the job already had, so an edited folder, pattern list
// or delay takes effect at once. Eligibility is the caller's test.
Status start_watcher_for_job(const WatcherEnv& env, WatcherState& state, const BackupJob& job);

// Removes the job's entry and stops its watcher, if it has one.
Status stop_watcher_for_job(WatcherState& state, const std::string& job_id);

// Starts a watcher for every enabled job with automatic sync, in configuration
// order. A job whose watcher cannot start is skipped; the others still start.
void start_watchers_at_startup(const WatcherEnv& env, WatcherState& state,
                               const std::function<AppConfig()>& load_config);

}  // namespace mossgrove
