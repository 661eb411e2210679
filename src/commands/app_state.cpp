#include "commands/app_state.h"

#include "engine/exclusion.h"

namespace mossgrove {

AppState::AppState(EventSink& sink)
    : events(sink),
      shared_events(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &sink)),
      operations(RunningOperations::Scope::DataFolder) {
  watcher_env.events = shared_events;
  watcher_env.compile_exclusions = [](const std::vector<std::string>& patterns) -> Result<ExclusionTest> {
    auto m = ExclusionMatcher::compile(patterns);
    if (!m) return fail(m.error());
    auto shared = std::make_shared<ExclusionMatcher>(std::move(*m));
    return ExclusionTest([shared](const std::filesystem::path& p) { return shared->is_excluded(p.string()); });
  };
  scheduler_env.events = shared_events;
}

}  // namespace mossgrove
