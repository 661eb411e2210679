#pragma once

// Hashes of a job's encryption password, kept so a password typed later can be
// checked against the one set before. The hash is a PHC string
// ("$argon2id$v=19$m=65536,t=3,p=1$<salt>$<hash>") carrying its own
// algorithm, parameters and salt.

#include <string>
#include <string_view>

#include "support/result.h"

namespace mossgrove {

// Argon2id with the encryption format's parameters and a fresh 16-byte salt.
// Cannot fail for any password; an error here is a broken library, reported
// as "Password hashing should not fail with valid params".
Result<std::string> hash_encryption_password(std::string_view password);

// Whether the password matches a stored PHC string. The password is hashed
// with the algorithm, version, parameters, salt and output length the stored
// text names, and the values compared in constant time. An unparsable stored
// text is logged and gives false; every other failure gives false silently.
bool check_encryption_password(std::string_view password, std::string_view stored_hash);

}  // namespace mossgrove
