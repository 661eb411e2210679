#pragma once

// The stop channel of a background trigger task (a folder watcher or a job's
// scheduler): room for one empty message. The task ends when a message
// arrives or when no sending end is left, so dropping the sender that a
// registry holds is enough to end the task it belongs to.

#include <utility>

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

}  // namespace mossgrove
