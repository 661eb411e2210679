/*
 * Runs a browser sign-in that ends in a refresh token or a failure text. run_oauth_flow starts a
 * loopback listener first, because the redirect address needs the port it got, then makes a
 * verifier and a state, records them in the process-wide pending table and opens the browser. The
 * listener's handler threads queue each request and block for its reply. The thread that runs the
 * sign-in takes the requests one at a time, checks the state, trades the code for tokens and
 * answers the browser.
 */
#include "cloud/oauth.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <httplib.h>

#include "cloud/cloud_http.h"
#include "store/logging.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace {

constexpr const char* kModule = "oauth";
constexpr const char* kTextPlain = "text/plain; charset=UTF-8";

// The URL-safe alphabet without padding lets the result stand in a query as it is, and it is the
// form PKCE requires for the S256 challenge.
std::string base64url(const unsigned char* data, size_t len) {
  std::string out;
  // EVP_EncodeBlock writes padded base64 and a terminating NUL, hence the extra byte, which the
  // second resize cuts off. For 32 bytes: a buffer of 4 * 11 + 1 = 45, n = 44, and 43 characters
  // once the single '=' is gone.
  out.resize(4 * ((len + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  for (auto& ch : out) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Keeps the standard alphabet and the padding, which HTTP Basic credentials need; base64url would
// not do here.
std::string base64(std::string_view data) {
  std::string out;
  out.resize(4 * ((data.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> random_base64url(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // The buffer starts as zeros, so going on after a failure would give a predictable verifier or
  // state.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return fail("no random source available");
  return base64url(buf.data(), buf.size());
}

std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text as it is later sent to the token endpoint, not the random
  // bytes behind it; the server repeats this hash to compare.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed state was right.
bool same_secret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must end
  // here. This reveals only the length, which is no secret: 16 random bytes always give a state of
  // 22 characters.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A value no digit can have, so that form_decode can tell a broken escape from a real zero.
  return -1;
}

// Decodes "%41+b" to "A b". A broken or cut-off escape such as "%4" or "%zz" stays as literal text
// instead of failing the whole query.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired only after all bytes are collected, since one character may span several escapes, as
  // in "%C3%A9".
  return utf8_lossy(bytes);
}

// The result is a view into `target` and must not outlive it.
std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// --- the loopback listener ------------------------------------------------

class HttplibCallbackServer : public CallbackServer {
 public:
  HttplibCallbackServer() {
    auto [tx, rx] = make_channel<std::unique_ptr<CallbackRequest>>(16);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a
    // second listener share a port that is already taken.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection and short reads, so closing the listener
    // never waits long on a browser's idle connection.
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(2, 0);
    server_.set_write_timeout(2, 0);
    // One handler serves every path and these methods alike; answer_callback decides by the query
    // alone.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
  }

  ~HttplibCallbackServer() override {
    // Dropping the queue answers every request still waiting with 500; then
    // the port is closed and the listener's thread ends.
    rx_.close();
    // The order matters: the library waits for its worker threads before listening ends, and a
    // worker still blocked on a reply would hold up the join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Only reserves the port, so a caller can try several before any thread exists; start() begins
  // to accept.
  bool bind(std::uint16_t port, std::string& error) {
    // A failed bind may leave errno untouched, and an older value would then be reported as the
    // reason.
    errno = 0;
    if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
      return true;
    }
    error = errno != 0 ? os_error_text(errno) : std::string("the address is not available");
    return false;
  }

  void start() {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set as soon as listening ends, even if it failed at once, so the loop in start() cannot
      // spin forever. Dropping the sender then closes the queue, and next_request reports Closed
      // instead of waiting out its deadline.
      listen_ended_ = true;
      std::lock_guard lock(tx_mutex_);
      tx_.reset();
    });
    // The server's stop() does nothing until its accept loop runs, so a
    // sign-in that ends at once must not close it before then.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
  }

  std::uint16_t port() const override { return port_; }

  Received<std::unique_ptr<CallbackRequest>> next_request(std::chrono::steady_clock::time_point deadline) override {
    return rx_.recv_until(deadline);
  }

 private:
  // Runs on a worker thread of the library and holds the browser's connection until the sign-in
  // thread calls answer() on the queued request.
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto [reply_tx, reply_rx] = make_channel<CallbackRequest::Reply>(1);
    bool queued = false;
    {
      std::lock_guard lock(tx_mutex_);
      // The lock covers only the hand-over, which does not wait. Holding it during the wait for
      // the reply would block the other requests and the listener thread's reset of tx_.
      queued = tx_.try_send(std::make_unique<CallbackRequest>(req.target, std::move(reply_tx)));
    }
    // Stands for every way out without a reply: not queued, sender dropped or wait expired.
    res.status = 500;
    if (!queued) return;
    // Well above the default sign-in limit of 120 seconds, so this only ends waits that nothing
    // else ended.
    auto reply = reply_rx.recv_for(std::chrono::minutes(5));
    if (reply.status != RecvStatus::Value) return;
    res.status = reply.value->status;
    // An empty type marks an answer without a body; only the status is sent then.
    if (!reply.value->content_type.empty()) {
      res.set_content(reply.value->body, reply.value->content_type.c_str());
      res.set_header("X-Content-Type-Options", "nosniff");
    }
  }

  httplib::Server server_;
  std::thread thread_;
  // Guards tx_, which worker threads send through while the listener thread may be dropping it.
  std::mutex tx_mutex_;
  Sender<std::unique_ptr<CallbackRequest>> tx_;
  Receiver<std::unique_ptr<CallbackRequest>> rx_;
  std::uint16_t port_ = 0;
  std::atomic<bool> listen_ended_{false};
};

// --- the code exchange ------------------------------------------------------

struct TokenAnswer {
  // Empty when the server sent none or a null; exchange_code leaves it to the caller to treat that
  // as a failure.
  std::optional<std::string> refresh_token;
};

// Ignores parameters, spaces before the semicolon and letter case: "Application/JSON ;
// charset=utf-8" passes.
bool is_json_content_type(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view base = semi == std::string_view::npos ? ct : ct.substr(0, semi);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower(base);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

// The failure texts name the kind of failure only: neither the request nor
// the answer (which may hold tokens) is repeated in them.
Result<TokenAnswer> exchange_code(const OAuthConfig& config, const std::string& redirect_uri,
                                  const std::string& code, const std::string& verifier) {
  // The redirect address must equal the one in the authorization request, and the verifier must
  // match the challenge sent there, or the server refuses the code.
  const std::string body = form_body({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"code_verifier", verifier},
                                      {"redirect_uri", redirect_uri}});
  // OAuth asks for both parts to be form-encoded before they are joined, so a colon inside the id
  // cannot be taken for the separator.
  const std::string basic =
      base64(form_urlencode(config.client_id) + ":" + form_urlencode(config.client_secret));
  HttpRequest req{"POST",
                  config.token_url,
                  {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded",
                   "Authorization: Basic " + basic},
                  body};
  const HttpTimeouts timeouts;
  req.total_limit = timeouts.token_total;
  auto res = http_send(req, timeouts);
  if (!res) return fail("Request failed");
  if (res->status != 200) {
    if (res->body.empty()) return fail("Other error: Server returned empty error response");
    auto parsed = parse_json_strict(res->body, {"error"});
    // A string "error" member means the server refused the request; any other body counts as
    // unreadable, so the two get different texts.
    if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) {
      return fail("Server returned error response");
    }
    return fail("Failed to parse server response");
  }
  // A missing Content-Type is accepted; only a present one that names another type is refused.
  if (auto ct = res->header("Content-Type"); ct && !is_json_content_type(*ct)) {
    return fail("Other error: Unexpected response Content-Type: \"" + *ct + "\", should be `application/json`");
  }
  auto parsed = parse_json_strict(res->body, {"access_token", "token_type", "refresh_token"});
  if (!parsed || !parsed->is_object()) return fail("Failed to parse server response");
  const auto& obj = *parsed;
  // The access token is not kept, but OAuth requires both members in a successful answer, so their
  // absence marks the answer as malformed.
  if (!obj.contains("access_token") || !obj["access_token"].is_string() || !obj.contains("token_type") ||
      !obj["token_type"].is_string()) {
    return fail("Failed to parse server response");
  }
  TokenAnswer answer;
  if (obj.contains("refresh_token")) {
    if (obj["refresh_token"].is_string()) {
      answer.refresh_token = obj["refresh_token"].get<std::string>();
    } else if (!obj["refresh_token"].is_null()) {
      return fail("Failed to parse server response");
    }
  }
  return answer;
}

// Removes the sign-in's own state from the pending table on every way out.
class PendingStateGuard {
 public:
  PendingStateGuard(std::string state, const std::string& verifier) : state_(std::move(state)) {
    pending_oauth_states().insert(state_, verifier);
  }
  // Harmless when answer_callback has already taken the entry. The class cannot be copied because
  // a copy's end would remove the entry while the sign-in still waits.
  ~PendingStateGuard() { pending_oauth_states().remove(state_); }
  PendingStateGuard(const PendingStateGuard&) = delete;
  PendingStateGuard& operator=(const PendingStateGuard&) = delete;

 private:
  std::string state_;
};

}  // namespace

// --- public pieces ------------------------------------------------------------

OAuthConfig load_oauth_config(const CloudCredentials& credentials) {
  CloudEndpoints endpoints = cloud_endpoints();
  return OAuthConfig{effective_client_id(credentials),
                     effective_client_secret(credentials),
                     endpoints.auth_url,
                     endpoints.token_url,
                     "http://localhost:8888/callback",
                     {kDriveFileScope}};
}

void PendingOAuthStates::insert(const std::string& state, const std::string& verifier) {
  std::lock_guard lock(mutex_);
  states_[state] = verifier;
}

// Look-up and removal share one lock, so a state can be redeemed once: of two redirects with the
// same state, the second gets nullopt.
std::optional<std::string> PendingOAuthStates::remove(const std::string& state) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(state);
  if (it == states_.end()) return std::nullopt;
  std::string verifier = std::move(it->second);
  states_.erase(it);
  return verifier;
}

bool PendingOAuthStates::contains(const std::string& state) const {
  std::lock_guard lock(mutex_);
  return states_.contains(state);
}

PendingOAuthStates& pending_oauth_states() {
  // Created on first use, which the language makes thread-safe, and shared by all sign-ins of the
  // process.
  static PendingOAuthStates states;
  return states;
}

void CallbackRequest::answer(int status, std::string content_type, std::string body) {
  (void)reply_.try_send(Reply{status, std::move(content_type), std::move(body)});
  // A request takes one reply, so the sending end is given up right after it.
  reply_.reset();
}

Result<std::unique_ptr<CallbackServer>> start_callback_server(std::span<const std::uint16_t> ports) {
  for (std::uint16_t port : ports) {
    // Each port gets a fresh server. One that could not bind is destroyed at the end of the round
    // without ever having had a thread, hence the joinable() test in the destructor.
    auto server = std::make_unique<HttplibCallbackServer>();
    std::string error;
    if (server->bind(port, error)) {
      server->start();
      log_info(kModule, "OAuth callback server started", {{"port", std::to_string(port)}});
      return std::unique_ptr<CallbackServer>(std::move(server));
    }
    log_debug(kModule, "Port unavailable, trying next", {{"port", std::to_string(port)}, {"error", error}});
  }
  std::string list;
  for (std::uint16_t port : ports) {
    if (!list.empty()) list += ", ";
    list += std::to_string(port);
  }
  return fail("Failed to start OAuth callback server on any port ([" + list + "])");
}

// Splits first and decodes afterwards, so an escaped separator stays in its value:
// "/callback?code=a%26b&state=x?y" gives code "a&b" and state "x".
std::map<std::string, std::string> parse_callback_query(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (auto second = query.find('?'); second != std::string_view::npos) query = query.substr(0, second);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A name without "=" is kept with an empty value; when eq is npos, substr takes the whole
    // pair.
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out[std::move(name)] = std::move(value);
  }
  return out;
}

// Styles and script are inline, so the page asks the listener for no further file.
const std::string& oauth_success_page() {
  static const std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>MossGrove</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    background: #0f0a1e;
    color: #e2e0eb;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    display: flex;
    align-items: center;
    justify-content: center;
  }
  .card {
    text-align: center;
    padding: 3rem 3.5rem;
    border-radius: 1rem;
    background: rgba(255, 255, 255, 0.05);
    backdrop-filter: blur(12px);
    -webkit-backdrop-filter: blur(12px);
    border: 1px solid rgba(255, 255, 255, 0.1);
    max-width: 420px;
  }
  .check { font-size: 3.5rem; line-height: 1; margin-bottom: 1rem; }
  h1 {
    font-size: 1.5rem;
    margin: 0 0 1rem;
    background: linear-gradient(135deg, #a78bfa, #7c3aed);
    -webkit-background-clip: text;
    background-clip: text;
    color: transparent;
  }
  p { color: #9d97b0; margin: 0 0 1rem; line-height: 1.5; }
  .hint { color: #6b6480; font-size: 0.85rem; margin: 0; }
</style>
</head>
<body>
<div class="card">
  <div class="check">&#x2713;</div>
  <h1>Connected to Google Drive</h1>
  <p>MossGrove is now authorized to back up your files. You can close this tab.</p>
  <p class="hint">This window will not be needed again.</p>
</div>
<script>
  window.addEventListener("load", function () { setTimeout(function () { window.close(); }, 4000); });
</script>
</body>
</html>
)html";
  return page;
}

namespace {

// One sign-in in progress: where the browser comes back to, and the secrets
// that tie the redirect to this attempt.
struct SignInAttempt {
  // A reference: the configuration must outlive the attempt, which run_oauth_flow ensures by
  // owning its copy.
  const OAuthConfig& config;
  std::string redirect_uri;
  std::string state;
  std::string verifier;
};

Status check_oauth_urls(const OAuthConfig& config, const std::string& redirect_uri) {
  if (auto p = parse_absolute_url(config.auth_url); !p) return fail("Invalid auth URL: " + p.error());
  if (auto p = parse_absolute_url(config.token_url); !p) return fail("Invalid token URL: " + p.error());
  if (auto p = parse_absolute_url(redirect_uri); !p) return fail("Invalid redirect URI: " + p.error());
  return {};
}

std::string authorization_url(const SignInAttempt& attempt) {
  std::string scope;
  for (const auto& s : attempt.config.scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  // Only the verifier's hash goes through the browser; the verifier itself is first sent in
  // exchange_code. "offline" and "consent" make Google issue a refresh token on a repeated sign-in
  // too; without one, answer_callback fails the sign-in.
  return url_with_query(attempt.config.auth_url, {{"response_type", "code"},
                                                  {"client_id", attempt.config.client_id},
                                                  {"state", attempt.state},
                                                  {"code_challenge", pkce_challenge(attempt.verifier)},
                                                  {"code_challenge_method", "S256"},
                                                  {"redirect_uri", attempt.redirect_uri},
                                                  {"scope", scope},
                                                  {"access_type", "offline"},
                                                  {"prompt", "consent"}});
}

// Answers one request to the listener: none while the wait goes on, else the
// end of the sign-in (the refresh token or the failure).
std::optional<Result<std::string>> answer_callback(const SignInAttempt& attempt, CallbackRequest& request) {
  // The query carries the authorization code: only the path is logged.
  log_debug(kModule, "Received OAuth callback", {{"url", std::string(path_of(request.target()))}});
  auto query = parse_callback_query(request.target());
  auto code = query.find("code");
  auto got_state = query.find("state");

  if (code != query.end() && got_state != query.end()) {
    // Only this sign-in's own state passes; any other (another sign-in's,
    // a stale or a forged one) is refused and the wait goes on.
    std::optional<std::string> code_verifier;
    // The comparison comes first, so a foreign state never removes an entry from the table. The
    // removal comes before the exchange, so a repeated redirect is refused even if the exchange
    // fails.
    if (same_secret(got_state->second, attempt.state)) code_verifier = pending_oauth_states().remove(attempt.state);
    if (!code_verifier) {
      log_error(kModule, "Invalid CSRF token");
      request.answer(200, kTextPlain, "Invalid state parameter");
      return std::nullopt;
    }

    log_info(kModule, "Exchanging authorization code for tokens");
    // Runs while the browser waits for its page. The sign-in's deadline does not interrupt it; the
    // request's own total limit bounds it.
    auto tokens = exchange_code(attempt.config, attempt.redirect_uri, code->second, *code_verifier);
    if (!tokens) {
      log_error(kModule, "Token exchange failed", {{"error", tokens.error()}});
      request.answer(200, kTextPlain, "Authorization failed: " + tokens.error());
      return fail("Token exchange failed: " + tokens.error());
    }
    if (!tokens->refresh_token) {
      request.answer(500, "", "");
      return fail("No refresh token received");
    }
    log_info(kModule, "OAuth2 flow completed successfully");
    request.answer(200, "text/html; charset=utf-8", oauth_success_page());
    return *tokens->refresh_token;
  }

  if (auto error = query.find("error"); error != query.end()) {
    log_error(kModule, "OAuth error", {{"error", error->second}});
    request.answer(200, kTextPlain, "Authorization failed: " + error->second);
    return fail("OAuth error: " + error->second);
  }

  // Neither a code with a state nor an error: a stray request, such as a browser asking for an
  // icon, must not end the sign-in.
  request.answer(500, "", "");
  return std::nullopt;
}

Result<std::string> wait_for_callback(CallbackServer& server, const SignInAttempt& attempt,
                                      std::chrono::milliseconds limit) {
  log_info(kModule, "Waiting for OAuth callback", {{"port", std::to_string(server.port())}});
  // Fixed once for the whole wait, so stray requests cannot prolong it, and on the steady clock,
  // so a change of the system time has no effect.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string timed_out = "OAuth flow timed out. Please try again.";
  for (;;) {
    // Checked in each round as well, so that requests already queued cannot carry the loop past
    // the deadline.
    if (std::chrono::steady_clock::now() > deadline) return fail(timed_out);
    auto next = server.next_request(deadline);
    if (next.status == RecvStatus::Timeout) return fail(timed_out);
    if (next.status == RecvStatus::Closed) return fail("OAuth flow did not complete");
    if (auto end = answer_callback(attempt, **next.value)) return std::move(*end);
  }
}

}  // namespace

Result<std::string> run_oauth_flow(OAuthConfig config, UrlLauncher& launcher, std::chrono::milliseconds limit) {
  log_info(kModule, "Starting OAuth2 flow");
  // Comes before everything else: the redirect address needs the port, and the listener must be
  // accepting when the browser comes back.
  auto server = start_callback_server();
  if (!server) return fail(server.error());
  const std::uint16_t port = (*server)->port();
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + "/callback";
  if (auto checked = check_oauth_urls(config, redirect_uri); !checked) return fail(std::move(checked.error()));

  // 32 bytes encode to 43 characters, the shortest verifier PKCE allows; fewer bytes would break
  // that rule.
  auto verifier = random_base64url(32);
  auto state = random_base64url(16);
  if (!verifier || !state) return fail("Failed to start sign-in: no random source available");
  const SignInAttempt attempt{config, redirect_uri, *state, *verifier};
  const std::string address = authorization_url(attempt);

  // Registered before the browser opens, since a redirect may follow at once and would be refused
  // without its entry.
  PendingStateGuard pending(attempt.state, attempt.verifier);

  log_info(kModule, "Opening browser for authorization", {{"url", address}, {"port", std::to_string(port)}});
  if (auto opened = launcher.open_url(address); !opened) return fail("Failed to open browser: " + opened.error());
  return wait_for_callback(**server, attempt, limit);
}

}  // namespace mossgrove
