#include "support/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mossgrove {
namespace {

// A restore error names the file by its raw bytes; a strict writer threw on
// them, and inside the window's toolkit callback that ended the program.
TEST(JsonText, EventsAndAnswersCarryBytesThatAreNotUtf8AsReplacementCharacters) {
  const std::string latin1 = "Failed to restore /data/caf\xE9.txt: Is a directory";
  nlohmann::ordered_json payload{{"jobId", "j"}, {"errorMessages", {latin1}}};
  EXPECT_EQ(event_message_text("restore-complete", payload),
            "{\"event\":\"restore-complete\",\"payload\":{\"jobId\":\"j\",\"errorMessages\":"
            "[\"Failed to restore /data/caf\xEF\xBF\xBD.txt: Is a directory\"]}}");
  EXPECT_EQ(event_message_text("drive-connected", {{"driveLetter", "/media/u/\xFF\xFEusb"}}),
            "{\"event\":\"drive-connected\",\"payload\":{\"driveLetter\":\"/media/u/\xEF\xBF\xBD\xEF\xBF\xBDusb\"}}");
  // Valid text, keys in the order written, is left as it is.
  EXPECT_EQ(json_text(nlohmann::ordered_json{{"b", "\xC3\xA9"}, {"a", 1}}), "{\"b\":\"\xC3\xA9\",\"a\":1}");
  EXPECT_EQ(json_text(nlohmann::json(std::string("x\x80y"))), "\"x\xEF\xBF\xBDy\"");
}

// The writer is the program's own, for speed; its text must stay the
// library's, byte for byte, for every kind of value.
TEST(JsonText, WritesExactlyWhatTheLibraryWrites) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  controls += "\"\\/\x7f";
  const std::string texts[] = {
      "",           "plain",       controls,       "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "x\x80y",     "\xFF\xFE",    "\xC0\x80",     "\xED\xA0\x80 surrogate",
      "\xE2\x82",   "\xF5\x80\x80\x80", "tail \xC3",
  };
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  nlohmann::json sorted = nlohmann::json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : texts) {
    ordered[t] = t;
    sorted[t] = {t, nullptr};
    list.push_back(t);
  }
  nlohmann::ordered_json numbers = {0,    -1,    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max(),
                                    0.1,  -0.0,  2.0,  1e300, true, false, nullptr};
  const nlohmann::ordered_json cases[] = {
      ordered,
      list,
      numbers,
      nlohmann::ordered_json::object(),
      nlohmann::ordered_json::array(),
      {{"nested", {{"empty", nlohmann::ordered_json::array()}, {"deeper", {{"z", {1, {{"a", "b"}}}}}}}}},
      nlohmann::ordered_json("\xE2\x82"),
      nlohmann::ordered_json(42u),
      nlohmann::ordered_json(-7),
      nlohmann::ordered_json(nullptr),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(json_text(value), value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  EXPECT_EQ(json_text(sorted), sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
}  // namespace mossgrove
