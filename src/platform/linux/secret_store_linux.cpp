/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls, each held
 * to a time-out. A store checks that the service answers, then hands out an entry bound to one
 * service and account pair, which writes, reads or deletes the secret filed under those two
 * attributes. Each operation puts its own Deadline on the stack, so the time-out counts per call:
 * with 3000 ms, an open followed by a read may take about 6000 ms.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/secret_store.h"

namespace mossgrove {

namespace {

constexpr const char* kNotFound = "No matching entry found in secure storage";

// The schema name and both attributes take part in the match, so renaming any of them would leave
// entries stored earlier unfound. The entry with the null name ends the attribute list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "org.mossgrove.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels the calls made under it once the time-out passes. A provider that
// never answers would otherwise cost D-Bus's own 25 seconds per call, and a
// locked keyring with a display waits on its prompt forever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Started in the body, once the mutex, condition variable and flag that the thread uses have
    // been constructed.
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // The predicate makes a spurious wake-up go back to waiting. It yields false only when the
      // time ran out with done_ still unset, so a call that finished in time is not cancelled.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    // The join must come before the unref, since the watchdog may still be cancelling the object.
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_.
  bool done_ = false;
  std::thread watchdog_;
};

// Takes ownership of `error`, which may be null, and frees it. Expiry is tested first because a
// cancelled call reports only that it was cancelled; the time-out is the real cause.
std::string error_text(GError* error, const Deadline& deadline, std::chrono::milliseconds timeout) {
  std::string text;
  if (deadline.expired()) {
    text = "the Secret Service did not answer within " + std::to_string(timeout.count()) + " ms";
  } else if (error != nullptr && error->message != nullptr) {
    text = error->message;
  } else {
    text = "unknown Secret Service error";
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

class LibsecretEntry : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string account, std::chrono::milliseconds timeout)
      : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

  Status set_secret(const std::string& secret) override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    // A title for people browsing the keyring, such as "alice.mail" for account "alice" and
    // service "mail"; lookups go by the attributes.
    const std::string label = account_ + "." + service_;
    gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             deadline.cancellable(), &error, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
    if (!ok) return fail(error_text(error, deadline, timeout_));
    return {};
  }

  Result<std::string> get_secret() override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(token_schema(), deadline.cancellable(), &error, "service",
                                               service_.c_str(), "account", account_.c_str(), nullptr);
    // A null value without an error normally means that nothing matched, so expiry must be ruled
    // out before reporting that.
    if (error != nullptr || (value == nullptr && deadline.expired())) {
      if (value != nullptr) secret_password_free(value);
      return fail(error_text(error, deadline, timeout_));
    }
    if (value == nullptr) return fail(kNotFound);
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  Status delete_secret() override {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(token_schema(), deadline.cancellable(), &error, "service",
                                                  service_.c_str(), "account", account_.c_str(), nullptr);
    // A clear that fails and one that matches nothing both return FALSE; only `error` tells them
    // apart, so it is checked first.
    if (error != nullptr || deadline.expired()) return fail(error_text(error, deadline, timeout_));
    if (!removed) return fail(kNotFound);
    return {};
  }

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds timeout_;
};

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::unique_ptr<SecretEntry>> open(const std::string& service, const std::string& account) override {
    if (service.empty() || account.empty()) return fail("an entry needs a service and an account name");
    // Reaching the service here makes an absent or silent store show up as
    // "cannot open" rather than as a failed read or write.
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (svc == nullptr || error != nullptr) {
      if (svc != nullptr) g_object_unref(svc);
      return fail(error_text(error, deadline, timeout_));
    }
    // Only the probe's reference is dropped; the entry's password calls obtain the service
    // themselves.
    g_object_unref(svc);
    return std::unique_ptr<SecretEntry>(std::make_unique<LibsecretEntry>(service, account, timeout_));
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout) {
  return std::make_unique<LibsecretStore>(timeout);
}

// Built on the first call and shared by later callers, with the declaration's default time-out.
SecretStore& system_secret_store() {
  static auto store = make_system_secret_store();
  return *store;
}

}  // namespace mossgrove
