#include "support/json_text.h"

namespace mossgrove {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_message_text(std::string_view name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["event"] = name;
  message["payload"] = payload;
  return json_text(message);
}

}  // namespace mossgrove
