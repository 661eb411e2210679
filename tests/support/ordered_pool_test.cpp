#include "support/ordered_pool.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

using namespace std::chrono_literals;

// Submits like the copy phase does: takes what is done, waits only when the
// window is full.
template <class Out>
void submit_when_room(OrderedPool<Out>& pool, std::vector<Out>& out, std::function<Out()> task) {
  while (auto done = pool.try_take()) out.push_back(std::move(*done));
  while (!pool.has_room()) out.push_back(pool.take());
  pool.submit(std::move(task));
}

}  // namespace

TEST(OrderedPool, ResultsComeInSubmissionOrderWithinTheWindow) {
  for (const std::size_t workers : {1u, 2u, 8u}) {
    const std::size_t window = workers * 3;
    OrderedPool<int> pool(workers, window);
    std::atomic<int> running{0}, most_running{0};
    std::mt19937 rng(static_cast<unsigned>(workers));
    std::vector<int> out;
    for (int i = 0; i < 300; ++i) {
      if (i % 5 == 0) {
        while (auto done = pool.try_take()) out.push_back(*done);
        pool.submit_ready(i);
        continue;
      }
      const auto pause = std::chrono::microseconds(rng() % 3 == 0 ? rng() % 3000 : 0);
      submit_when_room<int>(pool, out, [&, i, pause] {
        const int now = ++running;
        for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(pause);
        --running;
        return i;
      });
    }
    while (!pool.empty()) out.push_back(pool.take());
    std::vector<int> expected(300);
    for (int i = 0; i < 300; ++i) expected[i] = i;
    EXPECT_EQ(out, expected) << workers;
    EXPECT_LE(most_running.load(), static_cast<int>(workers));
  }
}

// A long task at the front holds back only the taking: the workers go on with
// what follows it, up to the window, and no further.
TEST(OrderedPool, LongTaskAtTheFrontDoesNotStopTheOthers) {
  OrderedPool<int> pool(2, 6);
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return 0;
  });
  int submitted = 1;
  while (pool.has_room()) {
    const int i = submitted++;
    pool.submit([&, i] {
      ++finished;
      return i;
    });
  }
  EXPECT_EQ(submitted, 6);
  while (finished < 5) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pool.try_take().has_value());
  EXPECT_FALSE(pool.has_room());
  release = true;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pool.take(), i);
  EXPECT_TRUE(pool.empty());
  EXPECT_TRUE(pool.has_room());
}

TEST(OrderedPool, FailureOfATaskReachesTheTakerInItsPlace) {
  OrderedPool<std::string> pool(3, 8);
  pool.submit([] { return std::string("first"); });
  pool.submit([]() -> std::string { throw std::runtime_error("broken"); });
  pool.submit([] { return std::string("third"); });
  EXPECT_EQ(pool.take(), "first");
  EXPECT_THROW(pool.take(), std::runtime_error);
  EXPECT_EQ(pool.take(), "third");
}

// Going away with tasks queued: the running one finishes, the others never start.
TEST(OrderedPool, DroppedPoolStartsNothingMore) {
  std::atomic<int> started{0};
  {
    OrderedPool<int> pool(1, 10);
    std::atomic<bool> first_running{false};
    pool.submit([&] {
      ++started;
      first_running = true;
      // The pool is dropped as soon as this task is seen running; the task must
      // still be running then, or the worker would fairly take the next one.
      // The pool offers no way to see its stop from inside a task, so the task
      // outlasts any scheduling delay of a loaded machine by a wide margin.
      std::this_thread::sleep_for(500ms);
      return 0;
    });
    for (int i = 1; i < 10; ++i)
      pool.submit([&, i] {
        ++started;
        return i;
      });
    while (!first_running) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started.load(), 1);
}

}  // namespace mossgrove
