// The manifest reader: any text fails or gives entries that the writer's
// text reads back to exactly.

#include "engine/manifest.h"
#include "fuzz_support.h"

using namespace mossgrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = parse_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    MG_FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  auto again = parse_manifest(manifest_to_json(*manifest));
  MG_FUZZ_CHECK(again.has_value());
  MG_FUZZ_CHECK(*again == *manifest);
  return 0;
}
