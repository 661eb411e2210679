/*
 * Gives errors their printed form for test output and their kinds the fixed names that callers
 * outside the program's types compare.
 */
#include "support/result.h"

#include <ostream>

namespace mossgrove {

void PrintTo(const Error& error, std::ostream* out) { *out << '"' << error.text() << '"'; }

std::string_view error_kind_name(ErrorKind kind) {
  // Without a default label, a compiler that checks enum switches can report a new kind that has
  // no name here.
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::NotAFolder: return "not_a_folder";
    case ErrorKind::IsAFolder: return "is_a_folder";
    case ErrorKind::Exists: return "exists";
    case ErrorKind::NoSpace: return "no_space";
    case ErrorKind::Permission: return "permission";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::NoSuchJob: return "no_such_job";
    case ErrorKind::SameFolder: return "same_folder";
    case ErrorKind::BadPattern: return "bad_pattern";
    case ErrorKind::BadDestination: return "bad_destination";
  }
  return "other";
}

}  // namespace mossgrove
