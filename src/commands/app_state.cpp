#include "commands/app_state.h"


namespace mossgrove {

AppState::AppState(EventSink& sink)
    : events(sink),
      shared_events(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &sink)),
      operations(RunningOperations::Scope::DataFolder) {
  watcher_env.events = shared_events;
  scheduler_env.events = shared_events;
}

}  // namespace mossgrove
