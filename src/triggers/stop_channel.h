#pragma once

// The stop channel of a background trigger task (a folder watcher or a job's
// scheduler): room for one empty message. The task ends when a message
// arrives or when no sending end is left, so dropping the sender that a
// registry holds is enough to end the task it belongs to. The registry of
// each trigger kind keeps one sender per job.

#include <string>
#include <utility>

#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

struct StopSignal {};

using StopSender = Sender<StopSignal>;
using StopReceiver = Receiver<StopSignal>;

inline std::pair<StopSender, StopReceiver> make_stop_channel() { return make_channel<StopSignal>(1); }

// Sends one stop message, waiting for room when the channel is full; a task
// that has already ended counts as stopped. The sender is dropped afterwards.
inline void send_stop(StopSender sender) {
  (void)sender.send(StopSignal{});
  sender.reset();
}

// The running trigger tasks of one kind, one per job, each under its stop
// sender.
class TriggerRegistry : public JobRegistry<StopSender> {
 public:
  // Records the job's new task. The task it had (if any) loses its sender
  // here, outside the lock, and so ends at its next tick.
  Status replace(const std::string& job_id, StopSender sender) {
    auto replaced = insert(job_id, std::move(sender));
    if (!replaced) return fail(replaced.error());
    return {};
  }

  // Removes the job's entry and stops its task, if it has one.
  Status stop(const std::string& job_id) {
    auto removed = take(job_id);
    if (!removed) return fail(removed.error());
    if (*removed) send_stop(std::move(**removed));
    return {};
  }
};

}  // namespace mossgrove
