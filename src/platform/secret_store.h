#pragma once

// The operating system's credential store: secrets kept under a service and
// an account name. On Linux it is the Secret Service (GNOME Keyring, KWallet)
// reached through libsecret.

#include <chrono>
#include <memory>
#include <string>

#include "support/result.h"

namespace mossgrove {

// One entry of the store, named by service and account.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  // Creates or replaces the entry's secret.
  virtual Status set_secret(const std::string& secret) = 0;
  // Fails when there is no such entry.
  virtual Result<std::string> get_secret() = 0;
  // Fails when there is no such entry.
  virtual Status delete_secret() = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Reaches the store for the entry; fails when the store cannot be reached.
  virtual Result<std::unique_ptr<SecretEntry>> open(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the session. Every call gives up after `timeout`, so a
// store that never answers cannot hang the caller.
std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The process-wide store used by the credential functions.
SecretStore& system_secret_store();

}  // namespace mossgrove
