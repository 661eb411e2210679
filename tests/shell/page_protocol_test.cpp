/*
 * These tests drive a PageProtocol in process: a request goes in through handle, the answer comes
 * back through a callback, and its status, body and headers are checked. The fixture puts two
 * protocols over the router of one ShellCore, so a job created through either is stored in the
 * same core. They differ in the origin they accept and in what they do when a request names none.
 * The tests after the fixture need no core: they check the text of pushed events and the placing
 * of the bridge script in a page.
 */
#include "shell/page_protocol.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/assets.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

// Answers at once, before the call returns, so a command that opens a dialog never waits for a
// user: null stands for no file chosen, false for a message not confirmed.
class NoDesktop final : public DesktopServices {
 public:
  void file_dialog(FileDialogOptions, Answer done) override { done(nlohmann::ordered_json(nullptr)); }
  void message_dialog(MessageKind, std::string, std::string, Answer done) override {
    done(nlohmann::ordered_json(false));
  }
  void notify(std::string, std::string) override {}
};

// The match is exact, letter case included. A missing header gives "(none)" rather than an empty
// string, so a test can tell it from a header without a value.
std::string header(const ChannelResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "(none)";
}

class PageProtocolTest : public ::testing::Test {
 protected:
  ChannelResponse call(PageProtocol& protocol, std::string_view method, std::string_view path,
                       std::optional<std::string_view> origin, std::string body = "{}") {
    // The callback holds the promise by reference. That is valid because get() keeps this frame
    // alive until the answer has arrived, whether handle answers at once or later from another
    // thread. A request that is never answered would block the test here.
    std::promise<ChannelResponse> p;
    auto f = p.get_future();
    protocol.handle(ChannelRequest{method, path, origin, std::move(body)},
                    [&p](ChannelResponse r) { p.set_value(std::move(r)); });
    return f.get();
  }

  // The order of the members matters: core is built from sink, desktop and dir, and both protocols
  // from core.router, so each has to stand below what it is built from.
  testing::TempDir dir;
  testing::DataHome home;
  testing::RecordingSink sink;
  NoDesktop desktop;
  ShellCore core{sink, desktop, Autostart(dir.path() / "config", "/usr/bin/mossgrove")};
  // The test host's rule and the window's.
  PageProtocol served{core.router, "http://127.0.0.1:4000", AbsentOrigin::Refused};
  PageProtocol window{core.router, std::string(kPageOrigin), AbsentOrigin::Admitted};
};

TEST_F(PageProtocolTest, OnlyThePagesOwnOriginMayCall) {
  struct Case {
    PageProtocol* protocol;
    std::optional<std::string_view> origin;
    int status;
  };
  // Origins must match whole, so port 4001 is refused where 4000 is the page's. An empty origin is
  // not an absent one, and the text "null" is refused even by the window's protocol, which admits
  // a request with no origin at all.
  const Case cases[] = {
      {&served, "http://127.0.0.1:4000", 200},
      {&served, "http://127.0.0.1:4001", 403},
      {&served, "http://evil.example", 403},
      {&served, "", 403},
      {&served, std::nullopt, 403},
      {&window, "mossgrove://localhost", 200},
      {&window, std::nullopt, 200},
      {&window, "http://127.0.0.1:4000", 403},
      {&window, "null", 403},
  };
  for (const auto& c : cases) {
    // get_jobs succeeds with the default body "{}", so the status depends on the origin alone.
    const auto r = call(*c.protocol, "POST", "/get_jobs", c.origin);
    EXPECT_EQ(r.status, c.status) << c.protocol->page_origin() << " called from " << c.origin.value_or("(none)");
    // A refused caller runs nothing and reads a plain text.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "\"Forbidden origin\"");
    }
    // The predicate has to agree with the verdict that handle gave for the same origin.
    EXPECT_EQ(c.protocol->admits(c.origin), c.status == 200);
  }
}

TEST_F(PageProtocolTest, AnswersCarryTheCorsHeadersForThePage) {
  // The path is percent-encoded: %3A is a colon and %7C a bar, so this calls "plugin:app|version".
  // The empty body counts as a call without arguments.
  const auto ok = call(served, "POST", "/plugin%3Aapp%7Cversion", "http://127.0.0.1:4000", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"1.0.1\"");
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "http://127.0.0.1:4000");
  EXPECT_EQ(header(ok, "Vary"), "Origin");

  // A preflight answers with what the page uses, and runs nothing.
  const auto pre = call(window, "OPTIONS", "/create_job", "mossgrove://localhost", "");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), "mossgrove://localhost");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "POST");
  // A JSON content type is not one a page may send across origins unasked, so the preflight has to
  // permit the header by name.
  EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Content-Type");

  // A refusal too carries them, so the page reads the refusal rather than a
  // network error.
  EXPECT_EQ(header(window.forbidden(), "Access-Control-Allow-Origin"), "mossgrove://localhost");
}

TEST_F(PageProtocolTest, CommandsAndTheirErrorsAnswerAsJson) {
  struct Case {
    std::string_view path;
    std::string body;
    int status;
    std::string answer;
  };
  // "%zz" is no valid escape, so it stays in the command name as written instead of failing the
  // decoding. The last case leaves out the name; its empty answer means that the text is not
  // compared.
  const Case cases[] = {
      {"/get_jobs", "", 200, "[]"},
      {"/get_jobz", "{}", 400, "\"Command get_jobz not found\""},
      {"/get_jobs%zz", "{}", 400, "\"Command get_jobs%zz not found\""},
      {"/plugin%3Awindow%7Cset_focus", "{}", 400, "\"Command plugin:window|set_focus not allowed by ACL\""},
      {"/create_job", "{\"sourcePath\":\"/a\"}", 400, ""},
  };
  for (const auto& c : cases) {
    const auto r = call(served, "POST", c.path, "http://127.0.0.1:4000", c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.path;
    }
    EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
  }
  // A body that is no JSON names the reader's error.
  const auto bad = call(served, "POST", "/get_jobs", "http://127.0.0.1:4000", "{");
  EXPECT_EQ(bad.status, 400);
  // Only the prefix is compared, since the rest is the JSON reader's own wording.
  EXPECT_TRUE(nlohmann::json::parse(bad.body).get<std::string>().starts_with("Invalid arguments: ")) << bad.body;
  // The call that went through reached the core.
  const auto made = call(window, "POST", "/create_job", std::nullopt, R"({"name":"A","sourcePath":"/a"})");
  EXPECT_EQ(made.status, 200) << made.body;
  // One job and not two: the create_job refused in the table above stored nothing.
  EXPECT_EQ(nlohmann::json::parse(call(window, "POST", "/get_jobs", std::nullopt, "").body).size(), 1u);
}

TEST_F(PageProtocolTest, RefusalsCarryTheirKindBesideTheirText) {
  const auto made = call(window, "POST", "/create_job", std::nullopt, R"({"name":"A","sourcePath":"/a"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto job = nlohmann::json::parse(made.body);
  // The job is a stored one, so its update can fail only for the pattern: the second has a bracket
  // that is never closed.
  job["exclusion_patterns"] = {"*.log", "[abc*.tmp"};
  struct Case {
    std::string_view path;
    std::string body;
    std::string kind;
  };
  // "/b/" is "/b" with a trailing slash and counts as the same folder; "/c" is refused because it
  // contains the source "/c/d". Errors without a kind of their own, such as an unknown command or
  // a malformed body, report "other".
  const Case cases[] = {
      {"/estimate_backup", R"({"jobId":"no-such-job"})", "no_such_job"},
      {"/create_job", R"({"name":"B","sourcePath":"/b","destinationPath":"/b/"})", "same_folder"},
      {"/create_job", R"({"name":"C","sourcePath":"/c/d","destinationPath":"/c"})", "bad_destination"},
      {"/update_job", nlohmann::json{{"job", job}}.dump(), "bad_pattern"},
      {"/get_jobz", "{}", "other"},
      {"/get_jobs", "{", "other"},
  };
  for (const auto& c : cases) {
    const auto r = call(served, "POST", c.path, "http://127.0.0.1:4000", c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(header(r, "X-MossGrove-Error-Kind"), c.kind) << c.path << ": " << r.body;
    // The text stays the answer's whole body, as before.
    EXPECT_TRUE(nlohmann::json::parse(r.body).is_string()) << r.body;
    // The page served over HTTP may read the kind.
    EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "X-MossGrove-Error-Kind");
  }
  // A successful answer has no kind header, so its presence alone marks a refusal.
  EXPECT_EQ(header(call(window, "POST", "/get_jobs", std::nullopt, ""), "X-MossGrove-Error-Kind"), "(none)");
}

TEST(PageProtocol, BothTransportsCarryTheSameEventMessage) {
  // The payload ends in a real line break. In the raw string below, the same \n is two characters,
  // a backslash and an n, which is how JSON writes it.
  const nlohmann::ordered_json payload = {{"jobId", "j1"}, {"text", "a \"quoted\" </script> line\n"}};
  const std::string message = R"({"event":"backup-progress","payload":{"jobId":"j1","text":"a \"quoted\" </script> line\n"}})";
  // The blank line is what ends a message in an event stream.
  EXPECT_EQ(event_stream_frame("backup-progress", payload), "data: " + message + "\n\n");
  EXPECT_EQ(event_script("backup-progress", payload),
            "window.__MOSSGROVE_IPC__ && window.__MOSSGROVE_IPC__.deliver(" + message + ");");
  // One frame is one line: a line break in a payload cannot end the message.
  const std::string frame = event_stream_frame("x", payload);
  // The first line break found is the first of the two that close the frame.
  EXPECT_EQ(frame.find('\n'), frame.size() - 2);
}

TEST(PageProtocol, TheBridgeLoadsFirstInAServedPage) {
  const std::string tag = "<script src=\"/__mossgrove/page-scripts.js\"></script>";
  struct Case {
    std::string html, expected;
  };
  // The tag goes right behind the opening head tag, whatever its case or attributes, and so ahead
  // of main.js. Without a complete head tag, as in "<head", it goes to the very front.
  const Case cases[] = {
      {"<html><head><title>x</title></head></html>", "<html><head>" + tag + "<title>x</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><script src=\"main.js\"></script>",
       "<HTML><HEAD lang=\"en\">" + tag + "<script src=\"main.js\"></script>"},
      {"<p>no head</p>", tag + "<p>no head</p>"},
      {"<head", tag + "<head"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_bridge_tag(c.html), c.expected) << c.html;

  // The served script and the window's injected one are the same text: the
  // bridge first, then every plugin script.
  const std::string& script = bridge_script();
  // An empty list would let the loop below pass without checking anything, and front() needs an
  // element.
  ASSERT_FALSE(injected_page_scripts().empty());
  std::size_t at = 0;
  for (auto s : injected_page_scripts()) {
    // Each search starts where the last match ended, so the scripts must appear in list order
    // without overlapping.
    const auto found = script.find(s, at);
    ASSERT_NE(found, std::string::npos);
    at = found + s.size();
  }
  // The loop would accept other text ahead of the first script; this does not.
  EXPECT_TRUE(script.starts_with(injected_page_scripts().front()));
}

}  // namespace
}  // namespace mossgrove
