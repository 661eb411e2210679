#pragma once

// The one writer of JSON text for everything that leaves the program: event
// messages and command answers, whether they go to the window, the test host
// or the command-line tool. Texts built from file names may hold bytes that
// are not UTF-8; those come out as U+FFFD instead of failing the write (a
// failure inside a toolkit callback would end the program).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mossgrove {

std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// {"event":NAME,"payload":PAYLOAD}, the framing every event sink uses.
std::string event_message_text(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace mossgrove
