/*
 * Turns file notifications below a job's source folder into batched backup requests. The platform
 * watcher's callback only appends to a queue; a task drains that queue at every tick, drops
 * excluded paths and those inside the destination, and hands the remaining count to the debounce
 * state, which decides when the two events go out. The queue is what the two sides share, and it
 * has its own lock. The watch begins before the task is spawned, so changes made in between wait
 * in the queue. The task ends once its stop channel reports anything but a timeout.
 */
#include "triggers/watcher.h"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <utility>

#include "engine/source_walk.h"
#include "store/logging.h"
#include "platform/file_watch.h"

namespace mossgrove {
namespace {

constexpr const char* kLog = "watcher";

void emit_quietly(EventSink& sink, const char* name, const nlohmann::ordered_json& payload) {
  // A failed emission must never end the watcher.
  try {
    sink.emit(name, payload);
  } catch (...) {
  }
}

// Carries notifications from the platform watcher's thread to the task.
class ChangeQueue {
 public:
  // Holds the lock for a single append, so the notifying thread is not kept waiting while paths
  // are matched against the patterns.
  void push(FileChange change) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(change));
  }
  // Takes the whole queue in one exchange and leaves it empty, so the caller filters the changes
  // with no lock held.
  std::deque<FileChange> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<FileChange> items_;
};

struct WatcherTask {
  std::string job_id;
  // Owned by the task, so resetting it at the end of run() ends the watch.
  std::unique_ptr<RecursiveWatcher> watcher;
  std::shared_ptr<ChangeQueue> queue;
  StopReceiver stop;
  ExclusionMatcher excluded;
  std::filesystem::path source;
  // Set only when the destination lies strictly inside the source; otherwise there are no
  // destination paths to ignore.
  std::optional<std::filesystem::path> destination;
  std::shared_ptr<EventSink> events;
  WatcherTiming timing;
  DebounceBatch batch;

  // The destination is tested before the patterns, so its contents are ignored whatever the
  // patterns say. The relative path is worked out from the text alone, which is why source is
  // stored in normalized form.
  bool ignored(const std::filesystem::path& p) const {
    if (destination && is_within(p, *destination)) return true;
    const std::filesystem::path relative = p.lexically_relative(source);
    return is_excluded_below(excluded, p.native(), relative.native());
  }

  // Compares whole path components, so "/src/out2" is not within "/src/out", while "/src/out"
  // itself is. A folder written with a trailing slash ends in an empty component, which is skipped
  // because the changed path would not have it.
  static bool is_within(const std::filesystem::path& p, const std::filesystem::path& folder) {
    auto it = p.begin();
    for (const auto& part : folder) {
      if (part.empty()) continue;
      if (it == p.end() || *it != part) return false;
      ++it;
    }
    return true;
  }

  // Counts notifications, not paths: one that carries two paths adds 1 as soon as either is not
  // ignored, so a move out of an excluded folder still counts. A notification with no paths adds
  // nothing.
  std::uint64_t count_changes() {
    std::uint64_t counted = 0;
    for (const auto& change : queue->drain()) {
      for (const auto& p : change.paths) {
        if (!ignored(p)) {
          ++counted;
          break;
        }
      }
    }
    return counted;
  }

  void run() {
    for (;;) {
      // This wait spaces the ticks and listens for the stop at once. A batch still waiting for its
      // delay when the stop arrives is dropped without a trigger.
      auto r = stop.recv_for(timing.tick);
      if (r.status != RecvStatus::Timeout) break;
      const auto now = timing.clock ? timing.clock() : std::chrono::steady_clock::now();
      // The queue is drained on every tick, during a cool-down too, so it does not pile up and the
      // batch learns of those changes.
      const std::uint64_t counted = count_changes();
      auto trigger = batch.tick(now, counted);
      if (!trigger) continue;
      log_debug(kLog, "File changes detected, triggering backup",
                {{"job_id", job_id},
                 {"event_count", std::to_string(trigger->changed_count)},
                 {"reason", trigger->reason}});
      nlohmann::ordered_json payload = {{"jobId", job_id}, {"changedCount", trigger->changed_count}};
      // Each emission is guarded on its own, so a failure of the first event does not hold back
      // the backup request.
      emit_quietly(*events, kFileChangedEvent, payload);
      emit_quietly(*events, kTriggerBackupEvent, job_id);
    }
    // Ending the watch first stops new notifications arriving.
    watcher.reset();
    events.reset();
    timing.clock = nullptr;
  }
};

}  // namespace

// With a delay of 5 s and a cool-down of 120 s, a single change at 0 triggers at 5 as "quiet".
// Changes every second from 0 also trigger at 5, but as "max-wait", because the last one is too
// recent. Either way the cool-down runs to 125, and a change at 60 then gives "after-cool-down" at
// 125 and a new cool-down to 245.
std::optional<DebounceBatch::Trigger> DebounceBatch::tick(Instant now, std::uint64_t counted) {
  if (cool_down_end_) {
    // Added before the end is tested, so changes taken by the very tick that ends the cool-down
    // are part of its trigger.
    during_cool_down_ += counted;
    if (now < *cool_down_end_) return std::nullopt;
    cool_down_end_.reset();
    // After a cool-down without changes the state is idle again, and the next counted change opens
    // an ordinary batch.
    if (during_cool_down_ == 0) return std::nullopt;
    Trigger t{std::exchange(during_cool_down_, 0), "after-cool-down"};
    cool_down_end_ = now + cool_down_;
    return t;
  }
  if (counted > 0) {
    count_ += counted;
    last_ = now;
    // The first instant stays fixed for the batch while the last one moves with every counted
    // tick; that fixed start bounds the wait under constant changes.
    if (!first_) first_ = now;
  }
  if (count_ == 0) return std::nullopt;
  // The first change is never later than the last, so "quiet" implies "max-wait" and here only
  // selects the reported reason. A delay of zero triggers in the same tick as the change.
  const bool quiet = last_ && now - *last_ >= delay_;
  const bool max_wait = first_ && now - *first_ >= delay_;
  if (!quiet && !max_wait) return std::nullopt;
  Trigger t{std::exchange(count_, 0), quiet ? "quiet" : "max-wait"};
  first_.reset();
  last_.reset();
  cool_down_end_ = now + cool_down_;
  return t;
}

namespace {

// The destination as the watcher sees its paths, when it lies inside the source.
std::optional<std::filesystem::path> inside_source(const std::string& source,
                                                   const std::optional<std::string>& destination) {
  if (!destination || destination->empty()) return std::nullopt;
  // Both paths are normalized as text, without following symbolic links. For source "/data" and
  // destination "/data/x/../out" the relative path is "out" and the result "/data/out".
  const auto src = std::filesystem::path(source).lexically_normal();
  const auto dst = std::filesystem::path(*destination).lexically_normal();
  const auto rel = dst.lexically_relative(src);
  // An empty result means the two have no relative path, such as one absolute and one not. The
  // test looks at the whole first component, so a folder named "..old" still counts as inside.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (rel == ".") return std::nullopt;  // the same folder: nothing would be left to watch
  return src / rel;
}

}  // namespace

Result<StopSender> start_file_watcher(const WatcherEnv& env, const std::string& job_id, const std::string& source_path,
                                      const std::vector<std::string>& exclusion_patterns,
                                      std::chrono::milliseconds delay,
                                      const std::optional<std::string>& destination_path) {
  struct stat st {};
  if (::stat(source_path.c_str(), &st) != 0) return fail("Source path does not exist: " + source_path);

  // Compiled before anything is started, so a bad pattern fails with no watch to undo.
  auto excluded = ExclusionMatcher::compile(exclusion_patterns);
  if (!excluded) return fail(excluded.error());

  auto [stop_tx, stop_rx] = make_stop_channel();
  // The callback and the task each hold a reference, so the queue outlives whichever of them goes
  // first.
  auto queue = std::make_shared<ChangeQueue>();
  // Errors of the platform watcher (a subfolder it could not follow) are
  // dropped: the rest of the tree is still watched.
  auto watcher = make_recursive_watcher([queue](Result<FileChange> r) {
    if (r) queue->push(std::move(*r));
  });
  if (!watcher) return fail("Failed to create watcher: " + watcher.error());
  if (auto w = (*watcher)->watch(source_path); !w) return fail("Failed to watch path: " + w.error());

  log_info(kLog, "Started file system watcher",
           {{"job_id", job_id},
            {"path", source_path},
            {"delay_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count())},
            {"exclusions", std::to_string(exclusion_patterns.size())}});

  auto task = std::make_shared<WatcherTask>(WatcherTask{job_id, std::move(*watcher), std::move(queue),
                                                        std::move(stop_rx), std::move(*excluded),
                                                        std::filesystem::path(source_path).lexically_normal(),
                                                        inside_source(source_path, destination_path),
                                                        env.events ? env.events : std::make_shared<NullEventSink>(),
                                                        env.timing, DebounceBatch(delay, env.timing.cool_down)});
  spawn_task([task] { task->run(); });
  return std::move(stop_tx);
}

void stop_file_watcher(StopSender sender) { send_stop(std::move(sender)); }

Status start_watcher_for_job(const WatcherEnv& env, WatcherState& state, const BackupJob& job) {
  // The new watcher is started before the old entry is replaced: a failed start leaves the earlier
  // watcher running, and after a successful one both may briefly see the same change.
  auto sender = start_file_watcher(env, job.id, job.source_path, job.exclusion_patterns,
                                   std::chrono::seconds(job.sync_delay_secs), job.destination_path);
  if (!sender) return fail(sender.error());
  return state.replace(job.id, std::move(*sender));
}

Status stop_watcher_for_job(WatcherState& state, const std::string& job_id) { return state.stop(job_id); }

void start_watchers_at_startup(const WatcherEnv& env, WatcherState& state,
                               const std::function<AppConfig()>& load_config) {
  const AppConfig config = load_config();
  for (const auto& job : config.jobs) {
    if (!job.enabled || !job.auto_sync) continue;
    (void)start_watcher_for_job(env, state, job);
  }
}

}  // namespace mossgrove
