#pragma once

#include <string>

namespace mossgrove {

// A random version-4 UUID in hyphenated lower-case text, from the OS random source.
std::string new_uuid_v4();

}  // namespace mossgrove
