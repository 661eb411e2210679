#pragma once

#include <string>
#include <system_error>

#include "support/result.h"

namespace mossgrove {

// The kind of failure an OS error number stands for.
ErrorKind error_kind_of(int errnum);

// The error of an OS error number: its text, in the form "No such file or
// directory (os error 2)", and its kind.
Error os_error_text(int errnum);

// The same for the calling thread's current errno.
Error last_os_error_text();

// The error of a std::error_code from the filesystem library, with the OS
// number and kind when the code is a system one.
Error error_code_text(const std::error_code& ec);

}  // namespace mossgrove
