/*
 * Swaps refresh tokens for markers that name an entry in the credential store, so the
 * configuration need not hold the token itself. Storing gives back the marker; resolving and
 * deleting cut the account name out of it again, and a value without the prefix is taken as a
 * plain token. The overloads without a store argument run the same logic on the system store. The
 * start-up migration walks the destinations of the configured jobs under the configuration lock
 * and saves only after a change.
 */
#include "cloud/credentials.h"

#include "store/config.h"
#include "store/logging.h"

namespace mossgrove {

namespace {

// The prefix alone decides, so a bare "keyring:" counts as a marker too, one with an empty account
// name.
bool is_marker(const std::string& value) { return value.starts_with(KEYRING_PREFIX); }

// Call it only on a value that passed is_marker: the prefix length is cut off unchecked.
// "keyring:cloud_7" gives "cloud_7".
std::string account_of(const std::string& marker) { return marker.substr(std::string_view(KEYRING_PREFIX).size()); }

}  // namespace

Result<std::string> store_refresh_token(SecretStore& store, const std::string& destination_id,
                                        const std::string& token) {
  // The credential store keeps a secret as a C string: a NUL inside would
  // cut the token short without a word.
  if (token.find('\0') != std::string::npos) return fail(kTokenWithNulText);
  const std::string account = "cloud_" + destination_id;
  auto entry = store.open(CREDENTIAL_SERVICE, account);
  if (!entry) return fail("Keyring unavailable: " + entry.error());
  if (auto ok = (*entry)->set_secret(token); !ok) return fail("Failed to store token in keyring: " + ok.error());
  log_info("cloud", "Stored refresh token in OS keyring", {{"dest_id", destination_id}});
  // Reached only once the secret is stored, so a caller never swaps its token for a marker without
  // an entry behind it.
  return std::string(KEYRING_PREFIX) + account;
}

Result<std::string> resolve_refresh_token(SecretStore& store, const std::string& value) {
  if (!is_marker(value)) return value;
  auto entry = store.open(CREDENTIAL_SERVICE, account_of(value));
  if (!entry) return fail("Keyring unavailable: " + entry.error());
  auto secret = (*entry)->get_secret();
  if (!secret) return fail("Failed to retrieve token from keyring: " + secret.error());
  return *secret;
}

void delete_refresh_token(SecretStore& store, const std::string& value) {
  if (!is_marker(value)) return;
  auto entry = store.open(CREDENTIAL_SERVICE, account_of(value));
  if (!entry) return;
  (void)(*entry)->delete_secret();
}

std::string migrate_refresh_token(SecretStore& store, const std::string& destination_id, const std::string& value) {
  if (value.empty() || is_marker(value)) return value;
  // On failure the plain value stays, so the token still works and the move
  // is tried again at the next start.
  auto marker = store_refresh_token(store, destination_id, value);
  return marker ? *marker : value;
}

Result<std::string> store_refresh_token(const std::string& destination_id, const std::string& token) {
  return store_refresh_token(system_secret_store(), destination_id, token);
}
Result<std::string> resolve_refresh_token(const std::string& value) {
  return resolve_refresh_token(system_secret_store(), value);
}
void delete_refresh_token(const std::string& value) { delete_refresh_token(system_secret_store(), value); }
std::string migrate_refresh_token(const std::string& destination_id, const std::string& value) {
  return migrate_refresh_token(system_secret_store(), destination_id, value);
}

// Moves refresh tokens still kept in plain text into the credential store.
void migrate_plain_refresh_tokens() {
  // Held from the load to the save, so no other holder of the lock can change the configuration in
  // between and have its change overwritten.
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  bool changed = false;
  for (auto& job : config.jobs) {
    for (auto& d : job.cloud_destinations) {
      std::string kept = migrate_refresh_token(d.id, d.refresh_token);
      if (kept != d.refresh_token) {
        d.refresh_token = std::move(kept);
        changed = true;
      }
    }
  }
  if (!changed) return;
  if (auto saved = save_config(config); !saved) {
    log_warn("", "Failed to save migrated cloud tokens", {{"error", saved.error()}});
    return;
  }
  log_info("", "Migrated plaintext cloud tokens to OS keyring");
}

}  // namespace mossgrove
