#pragma once

#include <string>
#include <system_error>

namespace mossgrove {

// The text of an OS error number, in the form "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The same for the calling thread's current errno.
std::string last_os_error_text();

// The text of a std::error_code from the filesystem library, with the OS number
// when the code is a system one.
std::string error_code_text(const std::error_code& ec);

}  // namespace mossgrove
