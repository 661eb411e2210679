#pragma once

#include <chrono>
#include <thread>

namespace mossgrove::testing {

// How long a test waits for something that should happen: far beyond what it
// takes on an idle machine, since the tests run under the sanitizers beside
// other work. Only a test that is about to fail waits this long.
inline constexpr std::chrono::seconds kGenerousWait{60};

// Polls `probe` until it holds or `timeout` has passed; the last look decides.
template <class F>
bool eventually(F probe, std::chrono::milliseconds timeout = kGenerousWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return probe();
}

}  // namespace mossgrove::testing
