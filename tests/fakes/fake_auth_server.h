#pragma once

// A fake of the provider's sign-in side on 127.0.0.1: the authorization
// endpoint, which redirects the browser back with a code, and the token
// endpoint, which exchanges that code only for the PKCE verifier matching the
// challenge it was issued with, under HTTP Basic client authentication.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace mossgrove::testing {

class FakeAuthServer {
 public:
  FakeAuthServer();
  ~FakeAuthServer();
  FakeAuthServer(const FakeAuthServer&) = delete;
  FakeAuthServer& operator=(const FakeAuthServer&) = delete;

  std::string auth_url() const;   // ".../o/oauth2/v2/auth"
  std::string token_url() const;  // ".../token"

  std::string client_id = "desktop-client";
  std::string client_secret = "desktop-secret";
  std::string refresh_token = "issued-refresh-token";

  // How the endpoints behave.
  struct Behaviour {
    std::optional<std::string> redirect_error = std::nullopt;  // redirect with ?error=... instead of a code
    bool omit_refresh_token = false;            // token answer without a refresh token
    int token_error_status = 0;                 // token endpoint answers this status with an OAuth error body
    std::string token_content_type = "application/json";
  };
  void set_behaviour(const Behaviour& b);

  // The query of every authorization request, and the form of every token request.
  std::vector<std::map<std::string, std::string>> authorization_requests() const;
  std::vector<std::map<std::string, std::string>> token_requests() const;
  // Why the last token request was refused; empty when none was.
  std::string last_refusal() const;

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    bool used = false;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::map<std::string, Grant> grants_;
  std::vector<std::map<std::string, std::string>> auth_requests_;
  std::vector<std::map<std::string, std::string>> token_requests_;
  std::string last_refusal_;
  int counter_ = 0;
};

}  // namespace mossgrove::testing
