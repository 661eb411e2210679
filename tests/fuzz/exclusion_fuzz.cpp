// The exclusion pattern compiler and matcher. Input: patterns, one a line, up
// to a NUL byte; the rest is the path tested against them.

#include <string>
#include <vector>

#include "engine/exclusion.h"
#include "fuzz_support.h"
#include "support/text.h"

using namespace mossgrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  std::string_view pattern_text = fuzz::take_until(in, '\0');
  const std::string_view path = in;
  std::vector<std::string> patterns;
  while (!pattern_text.empty()) patterns.emplace_back(fuzz::take_until(pattern_text, '\n'));

  auto matcher = ExclusionMatcher::compile(patterns);
  if (!matcher) {
    MG_FUZZ_CHECK(matcher.error().starts_with("Invalid exclusion pattern '"));
    return 0;
  }
  const bool whole = matcher->matches(path);
  const bool excluded = matcher->is_excluded(path);
  if (whole) MG_FUZZ_CHECK(excluded);

  // A walk feeds a folder's path and then each name below it; that must
  // agree with matching the joined text at once.
  if (is_valid_utf8(path)) {
    const auto cut = path.find('/');
    if (cut != std::string_view::npos) {
      auto state = matcher->start();
      matcher->feed(state, path.substr(0, cut + 1));
      matcher->feed(state, path.substr(cut + 1));
      MG_FUZZ_CHECK(matcher->accepts(state) == whole);
      if (matcher->dead(state)) MG_FUZZ_CHECK(!whole);
    }
  }
  return 0;
}
