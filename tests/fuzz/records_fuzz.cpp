// The strict record reader on the stored files: the configuration (current
// and former formats) and the history. Whatever reads must be written and
// read back to the same record; whatever fails gives a text.

#include "fuzz_support.h"
#include "store/config.h"
#include "store/config_records.h"
#include "store/history.h"

using namespace mossgrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  if (auto config = parse_config_file(text)) {
    auto again = deserialize_app_config(serialize_app_config_pretty(*config));
    MG_FUZZ_CHECK(again.has_value());
    MG_FUZZ_CHECK(*again == *config);
  } else {
    MG_FUZZ_CHECK(!config.error().empty());
  }
  if (auto config = deserialize_app_config(text); !config) {
    MG_FUZZ_CHECK(config.error().find(" at line ") != std::string::npos);
  }

  if (auto history = parse_history_file(text)) {
    auto again = parse_history_file(history_file_to_pretty_json(*history));
    MG_FUZZ_CHECK(again.has_value());
    MG_FUZZ_CHECK(again->version == history->version && again->records == history->records);
  } else {
    MG_FUZZ_CHECK(!history.error().empty());
  }
  return 0;
}
