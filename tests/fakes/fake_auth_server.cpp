/*
 * Runs an HTTP server on a thread of its own that plays both halves of an authorization code
 * sign-in with PKCE. The first endpoint stores a grant under a fresh code and hands that code back
 * in a redirect; the second looks the grant up and issues tokens only if the request matches it.
 * Handlers run on the server's threads while the test reads the records from its own, so grants,
 * records and behaviour are guarded by one mutex.
 */
#include "fake_auth_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace mossgrove::testing {

namespace {

// Turns a verifier into its S256 challenge. The 32-byte digest encodes to 44 characters ending in
// one '=', which is stripped to leave 43.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64] = {0};
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // The decoder counts padding as bytes.
  if (!text.empty() && text.back() == '=') --len;
  // For "YQ==" the decoder reports 3 bytes; the two '=' bring that down to 1.
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string base64_encode(const std::string& text) {
  // Four characters per started group of three bytes, plus one for the NUL the encoder writes,
  // which the resize below drops.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::map<std::string, std::string> to_map(const httplib::Params& params) {
  // For a repeated name the last value wins.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : params) m[k] = v;
  return m;
}

}  // namespace

FakeAuthServer::FakeAuthServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    auto q = to_map(req.params);
    std::lock_guard lock(mutex_);
    // Recorded before any check, so refused requests are kept too, and before the lookups below,
    // which add an empty entry to `q` for an absent name.
    auth_requests_.push_back(q);
    const std::string redirect = q["redirect_uri"];
    const std::string state = httplib::detail::encode_query_param(q["state"]);
    if (behaviour_.redirect_error) {
      res.set_redirect(redirect + "?error=" + *behaviour_.redirect_error + "&state=" + state);
      return;
    }
    if (q["client_id"] != client_id || q["response_type"] != "code" || q["code_challenge_method"] != "S256") {
      res.status = 400;
      res.set_content("bad authorization request", "text/plain");
      return;
    }
    std::string code = "code-" + std::to_string(++counter_);
    grants_[code] = Grant{q["code_challenge"], redirect, false};
    res.set_redirect(redirect + "?state=" + state + "&code=" + code + "&scope=" +
                     httplib::detail::encode_query_param(q["scope"]));
  });

  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    auto form = to_map(params);
    std::lock_guard lock(mutex_);
    token_requests_.push_back(form);
    // `why` goes into the JSON unescaped, so the texts passed here must hold no quotes or
    // backslashes.
    auto refuse = [&](const std::string& why) {
      last_refusal_ = why;
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":")" + why + "\"}", "application/json");
    };
    // Leaves before any grant is looked at, so the code stays usable once the behaviour is set
    // back.
    if (behaviour_.token_error_status != 0) {
      last_refusal_ = "forced";
      res.status = behaviour_.token_error_status;
      res.set_content(R"({"error":"invalid_client"})", "application/json");
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    // The second half runs only when the header already matched, so the six characters of "Basic "
    // that substr(6) skips are there.
    if (auth != "Basic " + base64_encode(client_id + ":" + client_secret) ||
        base64_decode(auth.substr(6)) != client_id + ":" + client_secret) {
      return refuse("client authentication failed");
    }
    if (form.contains("client_secret")) return refuse("client secret in the body");
    if (form["grant_type"] != "authorization_code") return refuse("wrong grant type");
    auto grant = grants_.find(form["code"]);
    if (grant == grants_.end() || grant->second.used) return refuse("unknown or used code");
    if (base64url_sha256(form["code_verifier"]) != grant->second.challenge) return refuse("PKCE verifier mismatch");
    if (form["redirect_uri"] != grant->second.redirect_uri) return refuse("redirect_uri mismatch");
    // Set only after all checks have passed: a refused attempt does not use up the code, while a
    // successful one does.
    grant->second.used = true;
    last_refusal_.clear();
    nlohmann::json answer{{"access_token", "issued-access-token"}, {"expires_in", 3599}, {"token_type", "Bearer"},
                          {"scope", "https://www.googleapis.com/auth/drive.file"}};
    if (!behaviour_.omit_refresh_token) answer["refresh_token"] = refresh_token;
    res.status = 200;
    res.set_content(answer.dump(), behaviour_.token_content_type.c_str());
  });

  // Binding before the thread starts means the port is known, and the URLs can be built, when the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeAuthServer::~FakeAuthServer() {
  // Ends the accept loop, without which the join would not return; joining here keeps the members
  // alive until the server thread is done.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAuthServer::auth_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/o/oauth2/v2/auth";
}
std::string FakeAuthServer::token_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

void FakeAuthServer::set_behaviour(const Behaviour& b) {
  std::lock_guard lock(mutex_);
  behaviour_ = b;
}

std::vector<std::map<std::string, std::string>> FakeAuthServer::authorization_requests() const {
  std::lock_guard lock(mutex_);
  return auth_requests_;
}
std::vector<std::map<std::string, std::string>> FakeAuthServer::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}
std::string FakeAuthServer::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}

}  // namespace mossgrove::testing
