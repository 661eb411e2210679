/*
 * Checks the building blocks for work on several threads: channels, a lock that remembers failure,
 * a stoppable sleep, a task group and a registry of jobs. The tests use real threads and short
 * sleeps, with limits wide enough that a slow machine doesn't change the outcome.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace mossgrove;
using namespace std::chrono;

TEST(Channel, DeliversInOrderAndClosesWhenSendersGo) {
  auto [tx, rx] = make_channel<int>(2);
  // The sender moves into the lambda, so it ends with the thread, and that closes the channel.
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
  // A stop request is reported as Timeout too, so a caller has to ask the token which of the two
  // it was.
  EXPECT_EQ(rx.recv_for(10s, stop.get_token()).status, RecvStatus::Timeout);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));  // full
  rx.close();
  // The single slot is still taken by 1, so this send has to fail because of the closing instead
  // of waiting for room.
  EXPECT_FALSE(tx.send(3));
}

TEST(Guarded, PoisonsWhenAnExceptionEscapes) {
  Guarded<std::vector<int>> g;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(g.with([](auto& v) { v.push_back(1); }));
    });
  // Destroying the threads joins them, so all 8 * 1000 additions are done before the size is read.
  threads.clear();
  EXPECT_EQ(*g.with([](auto& v) { return v.size(); }), 8000u);
  EXPECT_THROW((void)g.with([](auto& v) -> int {
    v.clear();
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  // The vector was cleared before the throw, so its state is unreliable. Later calls get an error
  // instead of access to it.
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
  // False means the sleep was cut short, true that it ran its full time. A default token can never
  // request a stop.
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
    // Spawned before this task ends, so the group isn't empty in between. The total is 4 slow
    // tasks, this one and the one it starts: 6.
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
  // Timeout rather than Closed shows that the registry still holds the first sender.
  EXPECT_EQ(first_rx.recv_for(milliseconds(1)).status, RecvStatus::Timeout);
  auto kept = registry.take("job");
  ASSERT_TRUE(kept && *kept);
}
