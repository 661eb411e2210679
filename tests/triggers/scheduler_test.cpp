/*
 * Checks when a schedule is due and how the task that polls it behaves. The due tests pass fixed
 * times, built by local() in a zone set before the tests run. The task tests that look at events
 * run schedulers every 10 ms on a FakeWallClock: the test sets the time, waits until a whole check
 * has been made and then reads the sink, so that a missing event is a result and not a matter of
 * timing. That a task has ended shows in a weak_ptr to an object its clock owned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/recording_sink.h"
#include "triggers/scheduler.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;

namespace {

// Central European time, given as a rule so that no time-zone data is needed:
// local time is then visibly not UTC.
class LocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // The sign in TZ is turned round: CET-1 is one hour ahead of UTC, and CEST two. The tzset call
    // makes the C library take up the new value.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
};
// The static initializer registers the environment before the tests start; gtest then owns and
// deletes it. Times from local() must not be built at namespace scope, because the zone is set
// only when SetUp runs.
const auto* zone_env = ::testing::AddGlobalTestEnvironment(new LocalZone);

TimePoint local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1, mktime itself decides whether summer time holds: 02:00 on 6 May 2024 becomes 00:00
  // UTC, while 02:00 in January becomes 01:00 UTC.
  tm.tm_isdst = -1;
  return TimePoint(seconds(std::mktime(&tm)));
}

Schedule daily(std::string time) {
  Schedule s;
  s.enabled = true;
  s.schedule_type = ScheduleType::Daily;
  s.time = std::move(time);
  return s;
}
// Days are numbered from Monday as 0 to Sunday as 6, as the due cases below show.
Schedule weekly(std::string time, std::vector<std::uint8_t> days) {
  Schedule s = daily(std::move(time));
  s.schedule_type = ScheduleType::Weekly;
  s.days = std::move(days);
  return s;
}
Schedule monthly(std::string time, std::optional<std::uint8_t> day) {
  Schedule s = daily(std::move(time));
  s.schedule_type = ScheduleType::Monthly;
  s.day_of_month = day;
  return s;
}

std::optional<std::string> ran(TimePoint t) { return format_rfc3339(t); }

}  // namespace

// A schedule is due from its time until midnight on a day it names, so a run missed at 02:00 is
// made up at 15:01. A day the month lacks is left out, not moved: the 31st is due neither on 30
// April nor on 1 May. A list without a valid day is not due at all.
TEST(ScheduleDue, DayAndTimeRules) {
  // 2024-05-06 is a Monday.
  struct Case {
    const char* what;
    Schedule schedule;
    std::optional<std::string> last;
    TimePoint now;
    bool due;
  } cases[] = {
      {"daily before its time", daily("02:00"), {}, local(2024, 5, 6, 1, 59), false},
      {"daily at its time", daily("02:00"), {}, local(2024, 5, 6, 2, 0), true},
      {"daily until midnight", daily("23:30"), {}, local(2024, 5, 6, 23, 59), true},
      {"missed run made up later that day", daily("02:00"), ran(local(2024, 5, 5, 14, 0)), local(2024, 5, 6, 15, 1),
       true},
      {"ran today already", daily("02:00"), ran(local(2024, 5, 6, 2, 0)), local(2024, 5, 6, 23, 0), false},
      {"next day at its time", daily("02:00"), ran(local(2024, 5, 6, 2, 0)), local(2024, 5, 7, 2, 0), true},
      {"weekly on a listed Monday", weekly("09:00", {0, 2}), {}, local(2024, 5, 6, 9, 0), true},
      {"weekly on an unlisted Tuesday", weekly("09:00", {0, 2}), {}, local(2024, 5, 7, 12, 0), false},
      {"weekly on Wednesday before its time", weekly("09:00", {0, 2}), {}, local(2024, 5, 8, 8, 59), false},
      {"weekly on Wednesday", weekly("09:00", {0, 2}), {}, local(2024, 5, 8, 9, 0), true},
      {"weekly on Sunday", weekly("09:00", {6}), {}, local(2024, 5, 12, 9, 0), true},
      {"weekly without days", weekly("09:00", {}), {}, local(2024, 5, 6, 9, 0), false},
      {"weekly with a day out of range", weekly("09:00", {7, 200}), {}, local(2024, 5, 6, 9, 0), false},
      {"monthly on its day", monthly("08:00", 15), {}, local(2024, 5, 15, 8, 0), true},
      {"monthly on another day", monthly("08:00", 15), {}, local(2024, 5, 16, 8, 0), false},
      {"monthly without a day", monthly("08:00", std::nullopt), {}, local(2024, 5, 15, 8, 0), false},
      {"monthly 31 on the last of April", monthly("00:00", 31), {}, local(2024, 4, 30, 12, 0), false},
      {"monthly 31 on the first of May", monthly("00:00", 31), {}, local(2024, 5, 1, 12, 0), false},
      {"monthly 31 in May", monthly("00:00", 31), {}, local(2024, 5, 31, 12, 0), true},
      {"monthly 29 in a leap February", monthly("00:00", 29), {}, local(2024, 2, 29, 12, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_schedule_due(c.schedule, c.last, c.now), c.due) << c.what;
}

TEST(ScheduleDue, UsesLocalTimeNotUtc) {
  // 01:30 UTC is 03:30 in summer in this zone: past a 02:00 schedule.
  const TimePoint utc_0130 = sys_days{2024y / June / 3} + 1h + 30min;
  // Read as UTC, 01:30 would still be before 02:00, so this fails if the zone is ignored. The
  // 04:00 case bounds the other side, as only 03:30 has been reached.
  EXPECT_TRUE(is_schedule_due(daily("02:00"), std::nullopt, utc_0130));
  EXPECT_FALSE(is_schedule_due(daily("04:00"), std::nullopt, utc_0130));
}

// At 15:00 the 02:00 schedule is past, so only the time since the last run decides. The limit is
// exact: 23 h is enough, a nanosecond less is not. 15:00 local is 13:00 UTC, and 15:00+01:00 the
// day before is 14:00 UTC, just 23 h earlier. A last run in the future holds the job back; one
// that cannot be read counts as none.
TEST(ScheduleDue, TwentyThreeHourGuard) {
  const TimePoint now = local(2024, 5, 6, 15, 0);
  struct Case {
    const char* what;
    std::optional<std::string> last;
    bool due;
  } cases[] = {
      {"22 h 59 min ago", ran(now - 22h - 59min), false},
      {"a nanosecond short of 23 h", ran(now - 23h + 1ns), false},
      {"23 h exactly", ran(now - 23h), true},
      {"in the future", ran(now + 1h), false},
      {"far in the future", ran(now + 30h), false},
      {"unreadable", std::string("yesterday"), true},
      {"empty", std::string(""), true},
      {"none", std::nullopt, true},
      {"with another offset, 23 h ago", std::string("2024-05-05T15:00:00+01:00"), true},
      {"with another offset, a second short", std::string("2024-05-05T15:00:01+01:00"), false},
      // Beyond the years a nanosecond count holds: still exact.
      {"in year 3994", std::string("3994-01-01T00:00:00Z"), false},
      {"at the end of year 9999", std::string("9999-12-31T23:59:59.999999999-23:59"), false},
      {"in year 1", std::string("0001-01-01T00:00:00Z"), true},
      {"at the start of year 0", std::string("0000-01-01T00:00:00+23:59"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_schedule_due(daily("02:00"), c.last, now), c.due) << c.what;
}

TEST(ScheduleDue, TimeOfDayForms) {
  const TimePoint at_0904 = local(2024, 5, 6, 9, 4);
  const TimePoint at_0905 = local(2024, 5, 6, 9, 5);
  // Two checks a minute apart pin each form to exactly 09:05: single digits, a leading plus and
  // extra zeros do not change the value.
  for (const char* text : {"09:05", "9:5", "+9:05", "09:+05", "0009:005"}) {
    EXPECT_FALSE(is_schedule_due(daily(text), std::nullopt, at_0904)) << text;
    EXPECT_TRUE(is_schedule_due(daily(text), std::nullopt, at_0905)) << text;
  }
  // At 23:59 any time that parsed would be due, so not being due shows that the text was refused.
  // 4294967296 is 2 to the power 32, and would wrap round to hour 0 in 32 bits.
  const TimePoint late = local(2024, 5, 6, 23, 59);
  for (const char* text : {"09:05:00", "9", "24:00", "12:60", " 09:05", "09:05 ", "", ":", "+:05", "-1:00", "9:-5",
                           "++9:05", "4294967296:00", "0x9:05", "9.5:00", "\u0669:05"}) {
    EXPECT_FALSE(parse_schedule_time(text)) << "'" << text << "'";
    EXPECT_FALSE(is_schedule_due(daily(text), std::nullopt, late)) << "'" << text << "'";
  }
  auto t = parse_schedule_time("+23:59");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hour, 23u);
  EXPECT_EQ(t->minute, 59u);
}

namespace {

// The time and the count of reads are shared and atomic, since the scheduler's task reads the
// clock while the test sets it, and may hold its copy longer than this object lives.
struct FakeWallClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  void set(TimePoint t) { ns->store(t.time_since_epoch().count()); }
  // The returned clock keeps `alive` while the scheduler task holds it.
  WallClock clock(std::shared_ptr<int> alive = nullptr) const {
    return [ns = ns, reads = reads, alive] {
      reads->fetch_add(1);
      return TimePoint(nanoseconds(ns->load()));
    };
  }
  // Waits until the scheduler has made a whole check at the time set last,
  // so that what it did not do, it will not do at that time. A check reads
  // the clock once, or twice when it triggers: three more reads take in one
  // check that began after the time was set, and its end.
  bool checked() const {
    // Earlier reads do not count, so set the time before calling this. With no task running, no
    // read comes and the wait ends with false.
    const auto from = reads->load();
    return eventually([&] { return reads->load() >= from + 3; });
  }
};

}  // namespace

TEST(SchedulerTask, TriggersWhenDueAndThenWaitsOutTheGuard) {
  auto sink = std::make_shared<RecordingSink>();
  FakeWallClock wall;
  wall.set(local(2024, 5, 6, 1, 0));
  SchedulerEnv env{sink, SchedulerOptions{10ms, wall.clock()}};
  auto stop = start_job_scheduler(env, "job-7", daily("02:00"), std::nullopt);
  ASSERT_TRUE(stop) << stop.error();
  ASSERT_TRUE(wall.checked());
  EXPECT_TRUE(sink->events().empty());

  wall.set(local(2024, 5, 6, 2, 30));
  ASSERT_TRUE(sink->wait_for(kScheduleTriggeredEvent, 1, kGenerousWait));
  ASSERT_TRUE(wall.checked());  // further checks at the same time
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "job-7");

  wall.set(local(2024, 5, 7, 1, 29));  // 22 h 59 min later
  ASSERT_TRUE(wall.checked());
  EXPECT_EQ(sink->events().size(), 1u);
  wall.set(local(2024, 5, 7, 2, 30));
  ASSERT_TRUE(sink->wait_for(kScheduleTriggeredEvent, 2, kGenerousWait));
  send_stop(std::move(*stop));
}

TEST(SchedulerTask, StoredLastRunIsHonouredAtStart) {
  auto sink = std::make_shared<RecordingSink>();
  FakeWallClock wall;
  wall.set(local(2024, 5, 6, 15, 0));
  SchedulerEnv env{sink, SchedulerOptions{10ms, wall.clock()}};
  // The schedule's time is past at 15:00, so without the stored run of 02:00, 13 h ago, the first
  // check would trigger.
  auto stop = start_job_scheduler(env, "j", daily("02:00"), ran(local(2024, 5, 6, 2, 0)));
  ASSERT_TRUE(stop);
  ASSERT_TRUE(wall.checked());
  EXPECT_TRUE(sink->events().empty());
  send_stop(std::move(*stop));
}

TEST(SchedulerTask, DisabledScheduleIsRefused) {
  Schedule s = daily("02:00");
  s.enabled = false;
  auto r = start_job_scheduler(SchedulerEnv{}, "j", s, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Schedule not enabled");
  BackupJob job;
  job.id = "j";
  job.schedule = s;
  SchedulerState state;
  auto started = start_scheduler_for_job(SchedulerEnv{}, state, job);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Schedule not enabled");
  EXPECT_TRUE(state.job_ids().value().empty());
}

TEST(SchedulerTask, ReplacingAndStoppingEndTheTask) {
  auto sink = std::make_shared<RecordingSink>();
  FakeWallClock wall;
  wall.set(local(2024, 5, 6, 1, 0));
  SchedulerState state;
  BackupJob job;
  job.id = "job-1";
  job.schedule = daily("02:00");

  auto first_alive = std::make_shared<int>(1);
  std::weak_ptr<int> first = first_alive;
  // The object is moved into the clock, which leaves the task as its last owner; a pointer kept
  // here would stop the weak_ptr from expiring.
  ASSERT_TRUE(start_scheduler_for_job(SchedulerEnv{sink, {10ms, wall.clock(std::move(first_alive))}}, state, job));

  // An edited schedule takes effect at once: the new scheduler replaces the old one.
  job.schedule = daily("01:00");
  auto second_alive = std::make_shared<int>(2);
  std::weak_ptr<int> second = second_alive;
  ASSERT_TRUE(start_scheduler_for_job(SchedulerEnv{sink, {10ms, wall.clock(std::move(second_alive))}}, state, job));
  EXPECT_TRUE(eventually([&] { return first.expired(); }));
  // The clock stands at 01:00, so the new schedule is due at its first check, while the old one
  // would have stayed quiet until 02:00.
  ASSERT_TRUE(sink->wait_for(kScheduleTriggeredEvent, 1, kGenerousWait));
  ASSERT_TRUE(wall.checked());
  EXPECT_EQ(sink->events().size(), 1u);

  ASSERT_TRUE(stop_scheduler_for_job(state, "job-1"));
  EXPECT_TRUE(eventually([&] { return second.expired(); }));
  EXPECT_TRUE(state.job_ids().value().empty());
  // Stopping twice, or stopping a job that had no scheduler, succeeds, so a caller need not look
  // first.
  ASSERT_TRUE(stop_scheduler_for_job(state, "job-1"));
  ASSERT_TRUE(stop_scheduler_for_job(state, "never-had-one"));
}

TEST(SchedulerTask, DroppingTheSenderEndsTheTask) {
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> probe = alive;
  FakeWallClock wall;
  // The null sink is not reached: the clock stands at 0, which is 01:00 local time on 1 January
  // 1970, so a 02:00 schedule does not trigger.
  auto stop = start_job_scheduler(SchedulerEnv{nullptr, {10ms, wall.clock(std::move(alive))}}, "j", daily("02:00"),
                                  std::nullopt);
  ASSERT_TRUE(stop);
  // Destroys the sender held in the result without sending a stop; the closed channel alone must
  // end the task.
  stop->reset();
  EXPECT_TRUE(eventually([&] { return probe.expired(); }));
}

TEST(SchedulerTask, StartUpStartsEnabledJobsWithEnabledSchedules) {
  auto job = [](std::string id, bool enabled, bool scheduled) {
    BackupJob j;
    j.id = std::move(id);
    j.enabled = enabled;
    j.schedule = daily("02:00");
    j.schedule.enabled = scheduled;
    return j;
  };
  AppConfig config;
  config.jobs = {job("a", true, true), job("b", false, true), job("c", true, false), job("d", true, true)};
  SchedulerState state;
  start_schedulers_at_startup(SchedulerEnv{}, state, [&] { return config; });
  // Both switches must be on: b is left out by its job, c by its schedule.
  EXPECT_EQ(state.job_ids().value(), (std::vector<std::string>{"a", "d"}));
  ASSERT_TRUE(stop_scheduler_for_job(state, "a"));
  ASSERT_TRUE(stop_scheduler_for_job(state, "d"));
}
