#include "commands/app_state.h"

#include "store/config.h"

namespace mossgrove {

AppState::AppState(std::shared_ptr<EventSink> sink)
    : events(*sink), shared_events(std::move(sink)), operations(RunningOperations::Scope::DataFolder) {
  watcher_env.events = shared_events;
  scheduler_env.events = shared_events;
}

// The aliasing pointer owns nothing: the borrowed sink is the caller's.
AppState::AppState(EventSink& sink) : AppState(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &sink)) {}

void read_start_data(AppState& app) {
  std::call_once(app.start_data_read, [] { (void)load_config(); });
}

}  // namespace mossgrove
