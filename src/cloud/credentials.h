#pragma once

// Refresh tokens of cloud destinations live in the credential store; the
// configuration keeps only a marker naming the entry ("keyring:cloud_<id>").

#include <string>

#include "platform/secret_store.h"
#include "support/result.h"

namespace mossgrove {

inline constexpr const char* KEYRING_PREFIX = "keyring:";
inline constexpr const char* CREDENTIAL_SERVICE = "MossGrove";

inline constexpr const char* kTokenWithNulText = "The refresh token contains a NUL byte and cannot be stored";

// Puts the token under account "cloud_" + id; gives the marker to keep. A
// token with a NUL byte is refused.
Result<std::string> store_refresh_token(SecretStore& store, const std::string& destination_id,
                                        const std::string& token);
// The token a refresh_token value stands for: the stored secret for a marker,
// the value itself otherwise (the empty text included).
Result<std::string> resolve_refresh_token(SecretStore& store, const std::string& value);
// Removes the entry a marker names; anything else, and every failure, is ignored.
void delete_refresh_token(SecretStore& store, const std::string& value);
// Moves a token kept in plain text into the store; gives the value to keep
// (the marker, or the value unchanged when it needs no move or the move fails).
std::string migrate_refresh_token(SecretStore& store, const std::string& destination_id, const std::string& value);

// The same against the session's credential store.
Result<std::string> store_refresh_token(const std::string& destination_id, const std::string& token);
Result<std::string> resolve_refresh_token(const std::string& value);
void delete_refresh_token(const std::string& value);
std::string migrate_refresh_token(const std::string& destination_id, const std::string& value);

// Start-up step: refresh tokens still kept in plain text in the configuration
// move into the credential store.
void migrate_plain_refresh_tokens();

}  // namespace mossgrove
