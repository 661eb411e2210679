#include "commands/app_state.h"

#include "engine/exclusion.h"

namespace mossgrove {

Result<bool> BackupState::try_register(const std::string& key, CancelHandle handle) {
  return handles_.with([&](auto& m) { return m.try_emplace(key, std::move(handle)).second; });
}

Result<std::optional<CancelHandle>> BackupState::insert(const std::string& key, CancelHandle handle) {
  return handles_.with([&](auto& m) -> std::optional<CancelHandle> {
    auto it = m.find(key);
    if (it == m.end()) {
      m.emplace(key, std::move(handle));
      return std::nullopt;
    }
    return std::exchange(it->second, std::move(handle));
  });
}

Status BackupState::remove(const std::string& key) {
  return handles_.with([&](auto& m) { m.erase(key); });
}

Result<bool> BackupState::cancel(const std::string& key) {
  return handles_.with([&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    it->second.request_stop();
    return true;
  });
}

Result<std::size_t> BackupState::cancel_all() {
  return handles_.with([&](auto& m) {
    for (auto& [k, h] : m) h.request_stop();
    return m.size();
  });
}

Result<bool> BackupState::contains(const std::string& key) {
  return handles_.with([&](auto& m) { return m.contains(key); });
}

Result<std::vector<std::string>> BackupState::keys() {
  return handles_.with([&](auto& m) {
    std::vector<std::string> out;
    for (auto& [k, h] : m) out.push_back(k);
    return out;
  });
}

Result<bool> BackupState::empty() {
  return handles_.with([&](auto& m) { return m.empty(); });
}



AppState::AppState(EventSink& sink)
    : events(sink), shared_events(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &sink)) {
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
