// The readers of command arguments: a JSON text as the page sends it, read by
// every typed accessor and every record reader. Records that read must be
// written and read back to the same record.

#include <nlohmann/json.hpp>

#include "args_readers.h"
#include "fuzz_support.h"

using namespace mossgrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  fuzz::read_command_args(value, "fuzz");
  return 0;
}
