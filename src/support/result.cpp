#include "support/result.h"

#include <ostream>

namespace mossgrove {

void PrintTo(const Error& error, std::ostream* out) { *out << '"' << error.text() << '"'; }

}  // namespace mossgrove
