/*
 * Tests the browser sign-in from start to end, then its callback server, query reader and settings
 * separately. run_oauth_flow opens an address through a UrlLauncher, waits for the redirect on a
 * loopback port and trades the code for a refresh token. FakeBrowser plays the user on threads of
 * its own, and FakeAuthServer plays the provider and records what it was asked. Tests must call
 * finish() on the browser before they read the pages it loaded. The pending states are shared by
 * the whole process, so several tests check that a sign-in leaves none of its own behind.
 */
#include "cloud/oauth.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cloud/cloud_http.h"
#include "fakes/fake_auth_server.h"
#include "fakes/fake_drive.h"
#include "fakes/temp_dir.h"
#include "store/logging.h"

namespace mossgrove {
namespace {

using testing::FakeAuthServer;

// A status of 0 means that the page could not be loaded; body then holds the error text.
struct BrowserPage {
  long status = 0;
  std::string content_type;
  std::string body;
};

// What a browser does with an address: load it, and follow one redirect.
BrowserPage load(const std::string& url, bool follow = true) {
  auto r = http_send(HttpRequest{"GET", url, {}, std::nullopt}, HttpTimeouts{});
  if (!r) return BrowserPage{0, "", r.error()};
  // The second load passes false, so a further redirect is returned as the page instead of being
  // followed.
  if (follow && r->status >= 300 && r->status < 400 && r->header("Location")) return load(*r->header("Location"), false);
  return BrowserPage{r->status, r->header("Content-Type").value_or(""), r->body};
}

// The location the authorization endpoint sends the browser to.
std::string redirect_of(const std::string& url) {
  auto r = http_send(HttpRequest{"GET", url, {}, std::nullopt}, HttpTimeouts{});
  return r ? r->header("Location").value_or("") : "";
}

// Replaces up to the next '&' or the end: in "?code=c&state=abc", setting state to "forged" gives
// "?code=c&state=forged". The parameter has to be present, since replace throws when the position
// was not found, and the value goes in without escaping.
std::string replace_param(std::string url, const std::string& name, const std::string& value) {
  auto at = url.find(name + "=");
  auto end = url.find('&', at);
  return url.replace(at, (end == std::string::npos ? url.size() : end) - at, name + "=" + value);
}

// A browser that runs a script on the address it is asked to open.
class FakeBrowser : public UrlLauncher {
 public:
  explicit FakeBrowser(std::function<void(const std::string&)> script) : script_(std::move(script)) {}
  ~FakeBrowser() override { finish(); }
  // Waits until every page opened so far is loaded: the sign-in can end as
  // soon as the callback arrives, before the browser has read the answer.
  void finish() {
    // Each thread must be joined before it is destroyed, which is why the destructor calls this
    // too. Clearing the list makes a second call harmless.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Returns at once, so the flow can go on to wait for the callback while the script loads pages.
  // The address is stored before the thread starts.
  Status open_url(const std::string& url) override {
    opened_url = url;
    threads_.emplace_back(script_, url);
    return {};
  }
  // Stays empty until a flow asks for a page, which lets a test show that none was opened.
  std::string opened_url;

 private:
  std::function<void(const std::string&)> script_;
  std::vector<std::thread> threads_;
};

class FailingLauncher : public UrlLauncher {
 public:
  Status open_url(const std::string&) override { return fail("no browser here"); }
};

OAuthConfig config_for(const FakeAuthServer& server) {
  return OAuthConfig{server.client_id, server.client_secret, server.auth_url(), server.token_url(),
                     "http://localhost:8888/callback", {kDriveFileScope}};
}

TEST(OAuthFlow, SignsInEndToEndWithPkce) {
  FakeAuthServer server;
  BrowserPage favicon, page;
  FakeBrowser browser([&](const std::string& url) {
    const std::string location = redirect_of(url);
    const std::string base = location.substr(0, location.find("/callback"));
    // Browsers ask for this icon on their own. Such a request has no query, so it gets an error
    // and must not end the sign-in.
    favicon = load(base + "/favicon.ico");
    // Any path with the right query completes the sign-in.
    page = load(base + "/elsewhere" + location.substr(location.find('?')));
  });
  auto token = run_oauth_flow(config_for(server), browser);
  browser.finish();
  ASSERT_TRUE(token.has_value()) << token.error() << " / " << server.last_refusal();
  EXPECT_EQ(*token, "issued-refresh-token");

  EXPECT_EQ(favicon.status, 500);
  EXPECT_EQ(favicon.body, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, oauth_success_page());
  EXPECT_NE(page.body.find("Connected to Google Drive"), std::string::npos);

  auto auth = server.authorization_requests().at(0);
  EXPECT_EQ(auth["response_type"], "code");
  EXPECT_EQ(auth["code_challenge_method"], "S256");
  // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding. The 22
  // characters of the state correspond to 16 bytes.
  EXPECT_EQ(auth["code_challenge"].size(), 43u);
  EXPECT_EQ(auth["state"].size(), 22u);
  EXPECT_EQ(auth["scope"], kDriveFileScope);
  EXPECT_EQ(auth["access_type"], "offline");
  EXPECT_EQ(auth["prompt"], "consent");
  // Only the start is compared, because the port depends on which of 8888 to 8891 was free.
  EXPECT_TRUE(auth["redirect_uri"].starts_with("http://localhost:88"));
  EXPECT_TRUE(browser.opened_url.starts_with(server.auth_url() + "?response_type=code&client_id=desktop-client&state="));
  auto exchange = server.token_requests().at(0);
  // OAuth requires the exchange to repeat the redirect address of the authorization request.
  EXPECT_EQ(exchange["redirect_uri"], auth["redirect_uri"]);
  EXPECT_EQ(exchange["code_verifier"].size(), 43u);
  EXPECT_FALSE(pending_oauth_states().contains(auth["state"]));
}

TEST(OAuthFlow, RefusesAnyStateButItsOwnAndKeepsWaiting) {
  FakeAuthServer server;
  // Puts a state in the shared store that is valid, but for another sign-in. Merely checking that
  // a state is known would let it through.
  pending_oauth_states().insert("another-sign-in-state", "another-verifier");
  BrowserPage forged, foreign, good;
  FakeBrowser browser([&](const std::string& url) {
    const std::string location = redirect_of(url);
    // Both bad callbacks carry the real code and are answered before the good one is sent, so the
    // flow has to survive them.
    forged = load(replace_param(location, "state", "forged"));
    foreign = load(replace_param(location, "state", "another-sign-in-state"));
    good = load(location);
  });
  auto token = run_oauth_flow(config_for(server), browser);
  browser.finish();
  ASSERT_TRUE(token.has_value()) << token.error();
  for (const auto* p : {&forged, &foreign}) {
    EXPECT_EQ(p->status, 200);
    EXPECT_EQ(p->content_type, "text/plain; charset=UTF-8");
    EXPECT_EQ(p->body, "Invalid state parameter");
  }
  EXPECT_EQ(good.status, 200);
  // The other sign-in's entry was neither used nor consumed.
  EXPECT_TRUE(pending_oauth_states().contains("another-sign-in-state"));
  pending_oauth_states().remove("another-sign-in-state");
  // One exchange in total: the refused callbacks did not cause a request to the token endpoint.
  EXPECT_EQ(server.token_requests().size(), 1u);
}

TEST(OAuthFlow, ARedirectWithoutCodeEndsInTheTimeOutAndLeavesNoState) {
  FakeAuthServer server;
  std::string state;
  BrowserPage page;
  FakeBrowser browser([&](const std::string& url) {
    const std::string location = redirect_of(url);
    state = parse_callback_query(location)["state"];
    // The state is right but the code is dropped. The page gets an error and the flow keeps
    // waiting until its limit of 1.5 seconds.
    page = load(location.substr(0, location.find('?')) + "?state=" + state);
  });
  auto token = run_oauth_flow(config_for(server), browser, std::chrono::milliseconds(1500));
  browser.finish();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "OAuth flow timed out. Please try again.");
  EXPECT_EQ(page.status, 500);
  // Without this the next check could pass for an empty state that was never read.
  EXPECT_FALSE(state.empty());
  EXPECT_FALSE(pending_oauth_states().contains(state));
  EXPECT_TRUE(server.token_requests().empty());
}

TEST(OAuthFlow, ProviderAndExchangeFailuresGiveTheirTexts) {
  // An empty page_body means that the body is not compared. Most failures still answer the browser
  // with status 200 and a plain text; a missing refresh token gives a 500.
  struct Case {
    const char* label;
    FakeAuthServer::Behaviour behaviour;
    std::string error;
    long page_status;
    std::string page_body;
  } cases[] = {
      {"denied", {.redirect_error = "access_denied"}, "OAuth error: access_denied", 200,
       "Authorization failed: access_denied"},
      {"error answer", {.token_error_status = 401}, "Token exchange failed: Server returned error response", 200,
       "Authorization failed: Server returned error response"},
      {"no refresh token", {.omit_refresh_token = true}, "No refresh token received", 500, ""},
      {"not JSON", {.token_content_type = "text/html"},
       "Token exchange failed: Other error: Unexpected response Content-Type: \"text/html\", should be "
       "`application/json`",
       200, ""},
  };
  for (const auto& c : cases) {
    FakeAuthServer server;
    server.set_behaviour(c.behaviour);
    BrowserPage page;
    std::string state;
    FakeBrowser browser([&](const std::string& url) {
      state = parse_callback_query(url)["state"];
      // Follows the provider's redirect, so this page is the callback server's answer.
      page = load(url);
    });
    auto token = run_oauth_flow(config_for(server), browser, std::chrono::seconds(20));
    browser.finish();
    ASSERT_FALSE(token.has_value()) << c.label;
    EXPECT_EQ(token.error(), c.error) << c.label;
    EXPECT_EQ(page.status, c.page_status) << c.label;
    if (!c.page_body.empty()) {
      EXPECT_EQ(page.body, c.page_body) << c.label;
    }
    if (c.page_status == 200) {
      EXPECT_EQ(page.content_type, "text/plain; charset=UTF-8") << c.label;
    }
    EXPECT_FALSE(pending_oauth_states().contains(state)) << c.label;
    // Neither the code nor the client secret shows in what the caller gets.
    EXPECT_EQ(token.error().find("code-"), std::string::npos) << c.label;
    EXPECT_EQ(token.error().find(server.client_secret), std::string::npos) << c.label;
  }
}

TEST(OAuthFlow, BadSettingsAndAMissingBrowserEndTheSignIn) {
  FakeAuthServer server;
  FakeBrowser never([](const std::string&) {});
  auto bad_auth = config_for(server);
  bad_auth.auth_url = "not a url";
  auto r1 = run_oauth_flow(bad_auth, never);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().starts_with("Invalid auth URL: ")) << r1.error();
  auto bad_token = config_for(server);
  bad_token.token_url = "";
  auto r2 = run_oauth_flow(bad_token, never);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().starts_with("Invalid token URL: ")) << r2.error();
  // Both addresses are checked before a browser is opened.
  EXPECT_TRUE(never.opened_url.empty());

  FailingLauncher no_browser;
  auto r3 = run_oauth_flow(config_for(server), no_browser);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error(), "Failed to open browser: no browser here");
}

// Every secret of a sign-in and of the drive's token refresh stays out of the
// log: the code, the verifier, the tokens and the client secret.
TEST(OAuthFlow, NoSecretReachesTheLog) {
  testing::TempDir logs;
  // The trace level gives the log its most detailed output, so a leak at a low level would show as
  // well.
  ASSERT_TRUE(init_logging_with(LoggingOptions{logs.path(), "trace", {}}).has_value());
  FakeAuthServer server;
  std::string callback;
  FakeBrowser browser([&](const std::string& url) {
    callback = redirect_of(url);
    load(callback);
  });
  auto token = run_oauth_flow(config_for(server), browser);
  browser.finish();
  // The second sign-in fails at the exchange, so the error path is logged too.
  server.set_behaviour({.token_error_status = 400});
  FakeBrowser second([&](const std::string& url) { load(url); });
  auto failed = run_oauth_flow(config_for(server), second);

  testing::FakeDrive drive;
  auto backend = create_cloud_backend(CloudProvider::GoogleDrive, CloudCredentials{drive.client_id, drive.client_secret},
                                      drive.endpoints(), {});
  auto access = (*backend)->refresh_access_token(drive.refresh_token);
  (void)(*backend)->ensure_folder(*access, "MossGrove");
  // Logging is reset before the first assertion, which could leave the test early.
  reset_logging_for_tests();

  ASSERT_TRUE(token.has_value()) << token.error();
  ASSERT_FALSE(failed.has_value());
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) text += testing::read_file(e.path());
  // The callback is logged by its path, and the newline right after it shows that the query is
  // left out. Finding this line also proves that the log was written; the searches below would
  // pass on an empty one.
  EXPECT_NE(text.find("Received OAuth callback url=/callback\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Token exchange failed error=Server returned error response"), std::string::npos) << text;
  const std::string code = parse_callback_query(callback)["code"];
  const std::string verifier = server.token_requests().at(0).at("code_verifier");
  for (const std::string& secret : {code, verifier, std::string("issued-refresh-token"),
                                    std::string("issued-access-token"), server.client_secret, drive.refresh_token,
                                    drive.access_token, drive.client_secret}) {
    // An empty string is found in every text, so it would be reported as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Holds a loopback port the way another program would.
int hold_port(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Port 0 lets the kernel choose. On success the caller owns the socket and must close it; on
  // failure it is closed here and -1 is returned.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Asks the kernel for the real port, which is needed after binding to port 0.
std::uint16_t port_of(int s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(OAuthCallbackServer, TakesTheNextFreePortAndFreesItAgain) {
  auto first = start_callback_server();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = start_callback_server();
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto p1 = (*first)->port();
  const auto p2 = (*second)->port();
  EXPECT_GT(p2, p1);  // a taken port is skipped, never shared
  EXPECT_GE(p1, 8888);
  EXPECT_LE(p2, 8891);
  // Closing a listener frees its port at once for the next sign-in.
  first->reset();
  // With p1 as the sole choice, success means that this very port was freed.
  const std::uint16_t freed[] = {p1};
  auto again = start_callback_server(freed);
  ASSERT_TRUE(again.has_value()) << again.error();
}

TEST(OAuthCallbackServer, AllPortsTakenGivesTheListOfPortsTried) {
  int held[4];
  std::uint16_t ports[4];
  // All four sockets stay open together, so the kernel has to give four different ports.
  for (int i = 0; i < 4; ++i) {
    held[i] = hold_port(0);
    ASSERT_GE(held[i], 0);
    ports[i] = port_of(held[i]);
  }
  auto r = start_callback_server(ports);
  // Closed before the assertions, so a failure does not leave the ports taken.
  for (int s : held) ::close(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to start OAuth callback server on any port ([" + std::to_string(ports[0]) + ", " +
                           std::to_string(ports[1]) + ", " + std::to_string(ports[2]) + ", " +
                           std::to_string(ports[3]) + "])");
  EXPECT_EQ(fmt::format("{}", fmt::join(kCallbackPorts, ", ")), "8888, 8889, 8890, 8891");
}

// The rows fix the edge cases: a second '?' ends the query, so "state=b" is dropped; of repeated
// keys the last wins; '+' becomes a space; the bytes E2 9C 93 decode to a check mark, while FF is
// not valid UTF-8 and becomes U+FFFD; a key without '=' gets an empty value.
TEST(OAuthCallbackQuery, ReadsTheQueryAsAForm) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"/callback", {}},
      {"/callback?code=a?state=b", {{"code", "a"}}},
      {"/?state=x&state=y", {{"state", "y"}}},
      {"/cb?error=access+denied&x=%E2%9C%93&bad=%FF&flag", {{"error", "access denied"}, {"x", "\u2713"},
                                                            {"bad", "\uFFFD"}, {"flag", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_query(c.target), c.query) << c.target;
}

TEST(OAuthConfigTest, ClientValuesFallBackEachOnItsOwn) {
  auto both = load_oauth_config(CloudCredentials{});
  EXPECT_EQ(both.client_id, default_google_client_id());
  EXPECT_EQ(both.client_secret, default_google_client_secret());
  // An empty identifier counts as configured and is kept, while the unset secret takes its
  // default.
  auto id_only = load_oauth_config(CloudCredentials{"", std::nullopt});
  EXPECT_EQ(id_only.client_id, "");
  EXPECT_EQ(id_only.client_secret, default_google_client_secret());
  EXPECT_EQ(id_only.redirect_uri, "http://localhost:8888/callback");
  EXPECT_EQ(id_only.scopes, std::vector<std::string>{kDriveFileScope});
  EXPECT_EQ(id_only.auth_url, cloud_endpoints().auth_url);
}

}  // namespace
}  // namespace mossgrove
