#pragma once

// The browser sign-in to the cloud drive: the OAuth 2.0 authorization-code
// grant with PKCE (S256) and a redirect to a listener on the loopback address.
// It gives back a refresh token and stores nothing itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "store/config_records.h"
#include "platform/url_launcher.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// The per-file access scope of the drive: the program sees only what it made.
inline constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// How long a sign-in waits for the browser's redirect.
inline constexpr std::chrono::seconds kOAuthWaitLimit{120};

struct OAuthConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

// The settings of one sign-in: the configured client where set (each value on
// its own), else the built-in one; the endpoints of the build or environment.
OAuthConfig load_oauth_config(const CloudCredentials& credentials);

// Sign-ins waiting for their redirect: CSRF state -> PKCE verifier.
class PendingOAuthStates {
 public:
  void insert(const std::string& state, const std::string& verifier);
  std::optional<std::string> remove(const std::string& state);
  bool contains(const std::string& state) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> states_;
};
PendingOAuthStates& pending_oauth_states();

// The ports the redirect listener tries, in order.
inline constexpr std::uint16_t kCallbackPorts[] = {8888, 8889, 8890, 8891};

// A request that reached the redirect listener and waits for its answer.
class CallbackRequest {
 public:
  struct Reply {
    int status = 500;
    std::string content_type;  // empty: no body type
    std::string body;
  };
  CallbackRequest(std::string target, Sender<Reply> reply) : target_(std::move(target)), reply_(std::move(reply)) {}
  // Path and query exactly as sent.
  const std::string& target() const { return target_; }
  // Sends the answer; an answer that cannot be sent is dropped.
  void answer(int status, std::string content_type, std::string body);

 private:
  std::string target_;
  Sender<Reply> reply_;
};

// The loopback listener of one sign-in. Destroying it closes the port.
class CallbackServer {
 public:
  virtual ~CallbackServer() = default;
  virtual std::uint16_t port() const = 0;
  // The next request, waiting no longer than `deadline`; Closed when the
  // listener will deliver no more.
  virtual Received<std::unique_ptr<CallbackRequest>> next_request(std::chrono::steady_clock::time_point deadline) = 0;
};

// Listens on 127.0.0.1 on the first free port of `ports`.
Result<std::unique_ptr<CallbackServer>> start_callback_server(
    std::span<const std::uint16_t> ports = kCallbackPorts);

// Runs one sign-in: opens the browser through `launcher` on the authorization
// address, waits up to `limit` for the redirect, exchanges the code and gives
// the refresh token.
Result<std::string> run_oauth_flow(OAuthConfig config, UrlLauncher& launcher,
                                   std::chrono::milliseconds limit = kOAuthWaitLimit);

// The query of a request target read as a form (the part after the first
// "?", up to a second one); of repeated names the last wins.
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The page the browser shows when the sign-in completed.
const std::string& oauth_success_page();

}  // namespace mossgrove
