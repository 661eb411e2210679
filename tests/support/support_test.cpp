/*
 * Checks small helpers: time text, random ids, white space and UTF-8, channels, a lock, a
 * stoppable sleep, task groups and a registry of jobs. The time tests go between a clock reading,
 * counted in 64-bit nanoseconds, and an Instant, which keeps whole seconds and a fraction apart
 * and so reaches further. The threaded tests order their steps by joins and closed channels, with
 * short sleeps only to let another wait begin first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "support/rfc3339.h"
#include "support/runtime.h"
#include "support/text.h"
#include "support/uuid.h"

using namespace mossgrove;
using namespace std::chrono;

// Fraction digits come in groups of three, as few as hold the value exactly: 120ms gives .120,
// 100us gives .000100, and zero gives no point at all. Each text must also read back to the same
// instant.
TEST(Rfc3339, FormatsUtcWithFewestExactFractionDigits) {
  const TimePoint base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},
      {120ms, "2024-03-05T07:08:09.120+00:00"},
      {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"},
      {100us, "2024-03-05T07:08:09.000100+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.frac), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), to_instant(base + c.frac)) << c.text;
  }
}

TEST(Rfc3339, SplitsClockReadingsAtTheEdgesOfTheNanosecondRange) {
  // A clock reading within a second of the lowest the nanosecond clock holds
  // once overflowed when split into whole seconds and a fraction.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t ticks;
    std::int64_t seconds;
    std::int64_t fraction;
  } cases[] = {
      {lowest, -9223372037, 145224192},
      {static_cast<std::int64_t>(0x8000000001001640ULL), -9223372037, 162007104},
      {highest, 9223372036, 854775807},
      {-1, -1, 999999999},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    // The fraction counts up from the whole second below, before 1970 too: tick -1 is second -1
    // plus 999999999 ns, not second 0 less one.
    const Instant i = to_instant(TimePoint{nanoseconds{c.ticks}});
    EXPECT_EQ(i.seconds.time_since_epoch().count(), c.seconds) << c.ticks;
    EXPECT_EQ(i.fraction.count(), c.fraction) << c.ticks;
  }
}

TEST(Rfc3339, ParsesSeparatorsOffsetsAndRejectsJunk) {
  const TimePoint want = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  // The offset is taken off to reach UTC: 09:38:09+02:30, and 23:08:09-08:00 on the day before,
  // are both 07:08:09.
  for (const char* t : {"2024-03-05T07:08:09Z", "2024-03-05t07:08:09z", "2024-03-05 07:08:09+00:00",
                        "2024-03-05T09:38:09+02:30", "2024-03-04T23:08:09-08:00"}) {
    EXPECT_EQ(parse_rfc3339(t), to_instant(want)) << t;
  }
  // An offset is required, a point needs a digit after it, and nothing may follow the offset, not
  // even a space. The fields must form a real date and time, so 30 February and hour 24 fail too.
  for (const char* t : {"", "2024-03-05", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                        "2024-02-30T07:08:09Z", "2024-03-05X07:08:09Z", "2024-03-05T07:08:09.Z",
                        "2024-03-05T07:08:09Z ", "2024-03-05T24:00:00Z", "not a time"}) {
    EXPECT_FALSE(parse_rfc3339(t).has_value()) << t;
  }
}

// A 64-bit nanosecond count ends in 1677 and 2262; texts name any year from
// 0000 to 9999 and must read (and subtract) exactly there too.
TEST(Rfc3339, ReadsEveryYearExactly) {
  struct Case {
    const char* text;
    sys_seconds seconds;
    nanoseconds fraction;
  } cases[] = {
      {"0000-01-01T00:00:00Z", sys_days{year{0} / January / 1}, 0ns},
      {"0000-01-01T00:00:00+23:59", sys_days{year{0} / January / 1} - 23h - 59min, 0ns},
      {"1677-09-21T00:12:43.145224191Z", sys_days{1677y / September / 21} + 12min + 43s, 145224191ns},
      {"2262-04-11T23:47:16.854775808Z", sys_days{2262y / April / 11} + 23h + 47min + 16s, 854775808ns},
      {"3994-07-01T12:00:00.5-01:00", sys_days{3994y / July / 1} + 13h, 500ms},
      {"9999-12-31T23:59:60.999999999-23:59", sys_days{year{10000} / January / 1} + 23h + 59min, 999999999ns},
      {"2024-03-05T07:08:09.1234567891234Z", sys_days{2024y / March / 5} + 7h + 8min + 9s, 123456789ns},
  };
  // The 1677 and 2262 texts lie one nanosecond outside what a 64-bit count holds. Second 60 rolls
  // into the next minute, which together with the offset -23:59 carries the 9999 text into year
  // 10000. Digits past the ninth are left out: .1234567891234 keeps 123456789.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), (Instant{c.seconds, c.fraction})) << c.text;
  }
  const Instant first = *parse_rfc3339("0000-01-01T00:00:00Z");
  const Instant last = *parse_rfc3339("9999-12-31T23:59:59.5Z");
  EXPECT_EQ(seconds_between(first, last), sys_days{year{10000} / January / 1} - sys_days{year{0} / January / 1} - 1s);
  // The span is half a second short of a whole number, so rounding down would give the two
  // directions different sizes; truncation gives the same size both ways.
  EXPECT_EQ(seconds_between(last, first), -seconds_between(first, last));
}

// From 100.6 s, 99.7 s is -0.9 s away and counts as 0, where rounding down would give -1. The
// fractions must therefore be weighed along with the seconds.
TEST(Rfc3339, SecondsBetweenTruncatesTowardZero) {
  const Instant t0{sys_seconds{100s}, 600ms};
  struct Case {
    Instant to;
    seconds want;
  } cases[] = {
      {{sys_seconds{101s}, 599ms}, 0s},   {{sys_seconds{101s}, 600ms}, 1s}, {{sys_seconds{102s}, 0ns}, 1s},
      {{sys_seconds{100s}, 0ns}, 0s},     {{sys_seconds{99s}, 700ms}, 0s},  {{sys_seconds{99s}, 600ms}, -1s},
      {{sys_seconds{98s}, 999ms}, -1s},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_between(t0, c.to), c.want) << c.to.seconds.time_since_epoch().count();
}

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t\n\v\f\r x y \xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80\xE2\x80\xAF/data\xC2\xA0"), "/data");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE3\x80\x80"));  // U+3000
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\xE2\x80\xA9\xE1\x9A\x80\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B is not White_Space
  EXPECT_FALSE(is_blank("\xFF"));
}

TEST(Text, LossyDecodingReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literals are split because a hex escape takes in all hex digits after it: unsplit, the b
  // would become part of the escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // truncated: one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(Channel, DeliversInOrderAndClosesWhenSendersGo) {
  auto [tx, rx] = make_channel<int>(2);
  // The closure owns the only sender and is gone once the thread has ended. After the join the
  // channel is therefore closed, and recv gives nullopt instead of waiting for more.
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Closed);
}

TEST(Channel, ReceiveTimesOutAndStops) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv_for(20ms).status, RecvStatus::Timeout);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // A stopped wait reports Timeout just as an elapsed one does, so a caller that must tell them
  // apart looks at its stop token.
  EXPECT_EQ(rx.recv_for(10s, stop.get_token()).status, RecvStatus::Timeout);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));  // full
  rx.close();
  EXPECT_FALSE(tx.send(3));
}

TEST(Guarded, PoisonsWhenAnExceptionEscapes) {
  Guarded<std::vector<int>> g;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(g.with([](auto& v) { v.push_back(1); }));
    });
  // Clearing the vector joins the threads, so all 8 x 1000 pushes are in before the size is read.
  threads.clear();
  EXPECT_EQ(*g.with([](auto& v) { return v.size(); }), 8000u);
  // The callable empties the vector and then throws, leaving a change half made. The exception
  // still reaches the caller, and from then on the lock answers with an error instead of giving
  // out the value.
  EXPECT_THROW((void)g.with([](auto& v) -> int {
    v.clear();
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  auto r = g.with([](auto& v) { return v.size(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

TEST(Runtime, SleepWakesOnStop) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = steady_clock::now();
  EXPECT_FALSE(sleep_for(30s, stop.get_token()));
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_TRUE(sleep_for(1ms, std::stop_token{}));
}

TEST(TaskGroup, JoinWaitsForEveryTaskIncludingThoseStartedMeanwhile) {
  TaskGroup group;
  std::atomic<int> finished{0};
  auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finished;
  };
  for (int i = 0; i < 4; ++i) group.spawn(slow);
  // A task that starts another before it ends: the join covers that one too.
  group.spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Spawned before this task ends, so the group is not yet empty when the new member joins it.
    // Four slow tasks, this one and the nested one make the 6 counted below.
    group.spawn(slow);
    ++finished;
  });
  group.join_all();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(group.size(), 0u);
}

TEST(JobRegistry, TryInsertKeepsTheFirstEntryAndDropsTheSecond) {
  JobRegistry<Sender<int>> registry;
  auto [first_tx, first_rx] = make_channel<int>(1);
  auto [second_tx, second_rx] = make_channel<int>(1);
  EXPECT_TRUE(*registry.try_insert("job", std::move(first_tx)));
  EXPECT_FALSE(*registry.try_insert("job", std::move(second_tx)));
  // The refused sender is gone (its channel closed); the first one stays.
  EXPECT_EQ(second_rx.recv_for(milliseconds(1)).status, RecvStatus::Closed);
  // Timeout means open but empty: the registry still owns the first sender.
  EXPECT_EQ(first_rx.recv_for(milliseconds(1)).status, RecvStatus::Timeout);
  auto kept = registry.take("job");
  ASSERT_TRUE(kept && *kept);
}
