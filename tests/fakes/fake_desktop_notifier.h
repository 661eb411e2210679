#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_notifier.h"

namespace mossgrove::testing {

// Records the desktop notifications it is asked to show and answers each at
// once with a chosen outcome.
class FakeDesktopNotifier final : public DesktopNotifier {
 public:
  using Shown = DesktopNotification;

  void show(DesktopNotification notification, Done done) override {
    Status outcome;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(notification));
      outcome = outcome_;
    }
    if (done) done(outcome);
  }

  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    outcome_ = fail(std::move(text));
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  Status outcome_;
};

}  // namespace mossgrove::testing
