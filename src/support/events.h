#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace mossgrove {

// Payload objects keep their keys in the order written.
// Events leave the core through this one interface: the window shell forwards
// them to the page, the command-line invoker prints them, tests record them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// A sink that drops everything, for callers that have no listener.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace mossgrove
