#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "triggers/watcher.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The real monotonic clock, noting when the watcher last looked at it: each
// tick looks once, before it decides.
struct WatchedClock {
  std::shared_ptr<std::atomic<steady_clock::rep>> last = std::make_shared<std::atomic<steady_clock::rep>>(0);
  SteadyClock clock() const {
    return [last = last] {
      const auto now = steady_clock::now();
      last->store(now.time_since_epoch().count());
      return now;
    };
  }
  // Waits until the watcher has decided at a time past `t` and ended that
  // tick (the next one has begun): what it did not do by then, it did not
  // do by `t`, however slow the machine.
  bool ticked_past(steady_clock::time_point t) const {
    steady_clock::rep seen = 0;
    const auto wait = duration_cast<milliseconds>(t - steady_clock::now()) + kGenerousWait;
    if (!eventually([&] { return (seen = last->load()) >= t.time_since_epoch().count(); }, wait)) return false;
    return eventually([&] { return last->load() > seen; });
  }
};

struct WatchFixture : ::testing::Test {
  TempDir dir;
  fs::path src = dir / "src";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  WatchedClock clock;

  void SetUp() override { fs::create_directories(src); }

  WatcherEnv env(milliseconds cool_down = hours(1)) {
    return WatcherEnv{sink, WatcherTiming{20ms, cool_down, clock.clock()}};
  }
  std::size_t triggers() const { return sink->named(kTriggerBackupEvent).size(); }
  // The changes the first trigger counted.
  std::uint64_t first_count() const {
    auto changed = sink->named(kFileChangedEvent);
    return changed.empty() ? 0 : changed[0].payload["changedCount"].get<std::uint64_t>();
  }
};

}  // namespace

// The debounce decision on a hand-driven clock.
TEST(DebounceBatch, TriggersOnQuietOrMaxWaitThenCoolsDown) {
  using I = DebounceBatch::Instant;
  const I t0{};
  {  // one change, then quiet for the delay
    DebounceBatch b(5s, 120s);
    EXPECT_FALSE(b.tick(t0, 1));
    EXPECT_FALSE(b.tick(t0 + 4900ms, 0));
    auto t = b.tick(t0 + 5s, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->changed_count, 1u);
    EXPECT_STREQ(t->reason, "quiet");
  }
  {  // a change every second: the trigger comes once the delay has passed since the first
    DebounceBatch b(30s, 120s);
    std::optional<DebounceBatch::Trigger> t;
    int second = 0;
    for (; second <= 60 && !t; ++second) t = b.tick(t0 + seconds(second), 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(second - 1, 30);
    EXPECT_EQ(t->changed_count, 31u);
    EXPECT_STREQ(t->reason, "max-wait");
  }
  {  // a delay of 0 triggers in the tick that counts the change
    DebounceBatch b(0s, 120s);
    EXPECT_FALSE(b.tick(t0, 0));
    auto t = b.tick(t0 + 100ms, 2);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->reason, "quiet");
    EXPECT_EQ(t->changed_count, 2u);
  }
}

TEST(DebounceBatch, ChangesDuringCoolDownGiveOneTriggerWhenItEnds) {
  using I = DebounceBatch::Instant;
  const I t0{};
  DebounceBatch b(1s, 120s);
  ASSERT_TRUE(b.tick(t0, 1) == std::nullopt);
  ASSERT_TRUE(b.tick(t0 + 1s, 0));  // first trigger; cool-down until t0 + 121 s
  EXPECT_TRUE(b.cooling_down());
  EXPECT_FALSE(b.tick(t0 + 2s, 3));
  EXPECT_FALSE(b.tick(t0 + 60s, 2));
  EXPECT_FALSE(b.tick(t0 + 120s, 0));
  auto t = b.tick(t0 + 121s, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->changed_count, 5u);
  EXPECT_STREQ(t->reason, "after-cool-down");
  // That trigger starts a cool-down of its own; a quiet one ends without a trigger.
  EXPECT_TRUE(b.cooling_down());
  EXPECT_FALSE(b.tick(t0 + 241s, 0));
  EXPECT_FALSE(b.cooling_down());
  // Counting starts afresh afterwards.
  EXPECT_FALSE(b.tick(t0 + 242s, 1));
  auto next = b.tick(t0 + 243s, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->changed_count, 1u);
}

TEST_F(WatchFixture, BurstOfChangesGivesOneTriggerCountingAll) {
  auto e = env();
  auto stop = start_file_watcher(e, "job-1", src.string(), {}, 1s);
  ASSERT_TRUE(stop) << stop.error();
  for (int i = 0; i < 30; ++i) write_file(src / ("f" + std::to_string(i) + ".txt"), "x");
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 1, kGenerousWait));
  // Any later change would wait out the hour-long cool-down: the count shows
  // the whole burst was in the one trigger.
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, kFileChangedEvent);
  EXPECT_EQ(events[0].payload["jobId"], "job-1");
  EXPECT_GE(events[0].payload["changedCount"].get<std::uint64_t>(), 30u);
  EXPECT_EQ(events[1].name, kTriggerBackupEvent);
  EXPECT_EQ(events[1].payload, "job-1");
  stop_file_watcher(std::move(*stop));
}

TEST_F(WatchFixture, SteadyStreamTriggersOnceAfterTheMaximumWait) {
  auto e = env();
  auto stop = start_file_watcher(e, "job-1", src.string(), {}, 300ms);
  ASSERT_TRUE(stop) << stop.error();
  bool triggered_while_changing = false;
  for (int i = 0; i < 100 && !triggered_while_changing; ++i) {
    write_file(src / "busy.log", std::string(static_cast<std::size_t>(i + 1), 'x'));
    std::this_thread::sleep_for(30ms);
    triggered_while_changing = triggers() > 0;
  }
  // The changes never paused for the delay, yet the trigger came.
  EXPECT_TRUE(triggered_while_changing);
  // Further changes fall in the (hour-long) cool-down: past the delay and
  // the maximum wait, none triggers.
  for (int i = 0; i < 20; ++i) {
    write_file(src / "busy.log", "more");
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(clock.ticked_past(steady_clock::now() + 300ms));
  EXPECT_EQ(triggers(), 1u);
  stop_file_watcher(std::move(*stop));
}

TEST_F(WatchFixture, ExcludedPathsTriggerNothing) {
  fs::create_directories(src / "node_modules" / "pkg");
  auto e = env();
  auto stop = start_file_watcher(e, "job-1", src.string(), {"node_modules"}, 100ms);
  ASSERT_TRUE(stop) << stop.error();
  for (int i = 0; i < 10; ++i) write_file(src / "node_modules" / "pkg" / ("m" + std::to_string(i)), "x");
  fs::create_directories(src / "node_modules" / "deeper" / "still");
  write_file(src / "node_modules" / "deeper" / "still" / "f", "x");
  // A change outside the excluded folder, after them, triggers. The changes
  // are read in order, so the excluded ones, had they counted, would have
  // triggered first or been counted with it: eleven files and two folders
  // give more than ten changes, the one file a few.
  write_file(src / "kept.txt", "x");
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 1, kGenerousWait));
  EXPECT_LT(first_count(), 10u);
  stop_file_watcher(std::move(*stop));
}

TEST_F(WatchFixture, FileInFolderMadeAfterStartTriggers) {
  const fs::path made = src / "made-later";
  auto e = env();
  // Only the new folder's own creation is excluded, so what triggers is the file inside it.
  auto stop = start_file_watcher(e, "job-1", src.string(), {"*/made-later"}, 100ms);
  ASSERT_TRUE(stop) << stop.error();
  fs::create_directories(made);
  // The watcher has ticked past the delay after the folder's creation (that
  // change reaches its queue at once) and did not trigger.
  ASSERT_TRUE(clock.ticked_past(steady_clock::now() + 100ms));
  EXPECT_EQ(triggers(), 0u);
  write_file(made / "inside.txt", "x");
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 1, kGenerousWait));
  stop_file_watcher(std::move(*stop));
}

TEST_F(WatchFixture, ChangeDuringCoolDownTriggersOnceAfterIt) {
  auto e = env(800ms);
  auto stop = start_file_watcher(e, "job-1", src.string(), {}, 100ms);
  ASSERT_TRUE(stop) << stop.error();
  write_file(src / "a.txt", "1");
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 1, kGenerousWait));
  write_file(src / "b.txt", "2");  // inside the cool-down
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 2, kGenerousWait));
  // Past the second trigger's cool-down and delay, nothing more came.
  ASSERT_TRUE(clock.ticked_past(steady_clock::now() + 800ms + 100ms));
  EXPECT_EQ(triggers(), 2u);
  auto changed = sink->named(kFileChangedEvent);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_GE(changed[1].payload["changedCount"].get<std::uint64_t>(), 1u);
  stop_file_watcher(std::move(*stop));
}

TEST_F(WatchFixture, StartErrors) {
  auto e = env();
  auto missing = start_file_watcher(e, "j", (dir / "absent").string(), {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Source path does not exist: " + (dir / "absent").string());
  auto bad = start_file_watcher(e, "j", src.string(), {"ok", "["}, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid exclusion pattern '[': unclosed character class; missing ']'");
}

TEST_F(WatchFixture, ReplacingOrStoppingAWatcherEndsItsTask) {
  auto first_alive = std::make_shared<int>(1);
  std::weak_ptr<int> first_probe = first_alive;
  // The task holds the event sink; its lifetime shows the task's.
  WatcherEnv e1{std::shared_ptr<EventSink>(std::move(first_alive), sink.get()), WatcherTiming{20ms, hours(1), {}}};
  WatcherState state;
  BackupJob job;
  job.id = "job-1";
  job.source_path = src.string();
  job.sync_delay_secs = 0;
  ASSERT_TRUE(start_watcher_for_job(e1, state, job));
  e1.events = nullptr;  // the running task holds the last reference

  auto second_alive = std::make_shared<int>(2);
  std::weak_ptr<int> second_probe = second_alive;
  WatcherEnv e2{std::shared_ptr<EventSink>(std::move(second_alive), sink.get()), WatcherTiming{20ms, hours(1), {}}};
  ASSERT_TRUE(start_watcher_for_job(e2, state, job));
  e2.events = nullptr;
  EXPECT_TRUE(eventually([&] { return first_probe.expired(); })) << "the replaced watcher kept running";
  EXPECT_FALSE(second_probe.expired());
  EXPECT_EQ(state.job_ids().value(), std::vector<std::string>{"job-1"});

  // Only the replacement reacts: one trigger, not two.
  write_file(src / "x", "1");
  ASSERT_TRUE(sink->wait_for(kTriggerBackupEvent, 1, kGenerousWait));
  // The replaced watcher's task has ended (above), so a second trigger
  // could only come from it while it lingered; one trigger is all.
  EXPECT_EQ(triggers(), 1u);

  ASSERT_TRUE(stop_watcher_for_job(state, "job-1"));
  EXPECT_TRUE(eventually([&] { return second_probe.expired(); }));
  EXPECT_TRUE(state.job_ids().value().empty());
  ASSERT_TRUE(stop_watcher_for_job(state, "job-1"));  // nothing left to stop
}

TEST_F(WatchFixture, StoppingAnEndedWatcherReturnsAtOnce) {
  auto e = env();
  auto stop = start_file_watcher(e, "j", src.string(), {}, 1s);
  ASSERT_TRUE(stop);
  StopSender copy = *stop;
  stop_file_watcher(std::move(*stop));
  EXPECT_TRUE(eventually([&] { return !copy.receiver_alive(); }));
  stop_file_watcher(std::move(copy));  // would hang if it waited for the ended task
}

TEST_F(WatchFixture, StartUpWatchesEveryEligibleJobAndSkipsFailures) {
  auto job = [&](std::string id, bool enabled, bool auto_sync, fs::path source) {
    BackupJob j;
    j.id = std::move(id);
    j.enabled = enabled;
    j.auto_sync = auto_sync;
    j.source_path = source.string();
    return j;
  };
  AppConfig config;
  config.jobs = {job("missing", true, true, dir / "gone"), job("off", true, false, src),
                 job("disabled", false, true, src), job("watched", true, true, src)};
  WatcherState state;
  start_watchers_at_startup(env(), state, [&] { return config; });
  EXPECT_EQ(state.job_ids().value(), std::vector<std::string>{"watched"});
  ASSERT_TRUE(stop_watcher_for_job(state, "watched"));
}
