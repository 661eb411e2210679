#pragma once

#include <string_view>
#include <vector>

#include "platform/mount_table.h"

namespace mossgrove {

// Reads the text of a mountinfo file: the mount id (first field) and the mount
// point (fifth field, with the kernel's octal escapes such as "\040" undone).
// Lines that do not have that shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

}  // namespace mossgrove
