#include "support/json_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mossgrove
