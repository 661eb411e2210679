/*
 * Sends commands through the real router of a ShellCore whose desktop and event sink only record.
 * Each test passes a name, arguments and a calling window to call(), then checks the answer or
 * what the recorders saw. Bare names reach the dispatcher from whichever window, while plugin
 * names must first be granted to the caller. The version test ties the reported versions to the
 * one in the build file.
 */
#include "shell/command_router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "shell/context.h"
#include "support/file_io.h"
#include "update/update_settings.h"
#include "update/updater.h"

namespace mossgrove {
namespace {

// Notes each request as a line of text in calls and answers dialogs before returning, so no test
// waits for a user and the order of requests can be compared.
class RecordingDesktop final : public DesktopServices {
 public:
  void file_dialog(FileDialogOptions o, Answer done) override {
    calls.push_back("open " + o.title + (o.directory ? " directory" : ""));
    done(nlohmann::ordered_json("/chosen"));
  }
  void message_dialog(MessageKind kind, std::string title, std::string message, Answer done) override {
    calls.push_back("box " + title + ": " + message);
    // A plain message has nothing to decide and answers null; the other kinds answer true, as if
    // the user agreed.
    done(kind == MessageKind::Message ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(true));
  }
  void notify(std::string title, std::string body) override { calls.push_back("notify " + title + ": " + body); }
  std::vector<std::string> calls;
};

class CommandRouterTest : public ::testing::Test {
 protected:
  // Turns the callback into a return value: get() blocks until route() has answered, on this
  // thread or another, which also keeps p alive until then. The answer must come exactly once.
  // With none the test hangs, and a second would use a promise already set or gone.
  CommandResult call(std::string_view key, nlohmann::json args, CallOrigin origin = {"main", "main", true}) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    core.router.route(key, std::move(args), origin, [&p](CommandResult r) { p.set_value(std::move(r)); });
    return f.get();
  }

  testing::TempDir dir;
  testing::DataHome home;
  testing::RecordingSink sink;
  RecordingDesktop desktop;
  // Declared last because it is built from dir, sink and desktop. Members are destroyed in
  // reverse, so it also goes before them.
  ShellCore core{sink, desktop, Autostart(dir.path() / "config", "/usr/bin/mossgrove")};
};

TEST_F(CommandRouterTest, BareNamesGoToTheDispatcherUnchecked) {
  EXPECT_EQ(call("get_jobs", nlohmann::json::object()), nlohmann::ordered_json::array());
  // Even from a window the table knows nothing of.
  EXPECT_EQ(call("get_jobs", nlohmann::json::object(), {"other", "other", false}), nlohmann::ordered_json::array());
  EXPECT_EQ(call("get_jobz", nlohmann::json::object()), fail("Command get_jobz not found"));
}

TEST_F(CommandRouterTest, RefusedFrameworkCommandsRunNothing) {
  EXPECT_EQ(call("plugin:window|set_focus", {}), fail("Command plugin:window|set_focus not allowed by ACL"));
  // The next test makes this kind of call from the default origin and succeeds, so here the origin
  // alone causes the refusal. Label and flag are varied one at a time to show that each counts.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "x"}}}}, {"second", "second", true}),
            fail("Command plugin:dialog|open not allowed by ACL"));
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "x"}}}}, {"main", "main", false}),
            fail("Command plugin:dialog|open not allowed by ACL"));
  // An error answer is not enough: a refused dialog must not have been opened either.
  EXPECT_TRUE(desktop.calls.empty());
  // Granted but not offered by this program.
  EXPECT_EQ(call("plugin:menu|new", {}), fail("Command plugin:menu|new not found"));
}

TEST_F(CommandRouterTest, GrantedPluginCommandsReachTheDesktop) {
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Select folder to backup"}}}}),
            nlohmann::ordered_json("/chosen"));
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Saved"}}), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Sure?"}, {"title", "Delete"}}), nlohmann::ordered_json(true));
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}}),
            nlohmann::ordered_json(nullptr));
  // The message sent without a title gets the program's name as its title.
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open Select folder to backup directory", "box MossGrove: Saved",
                                                     "box Delete: Sure?", "notify T: B"}));
  EXPECT_EQ(call("plugin:notification|is_permission_granted", {}), nlohmann::ordered_json(false));
  // These three calls share the fixture's one Autostart, so enabling shows up in the next query
  // and is written to the temporary folder.
  EXPECT_EQ(call("plugin:autostart|is_enabled", {}), nlohmann::ordered_json(false));
  EXPECT_EQ(call("plugin:autostart|enable", {}), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(call("plugin:autostart|is_enabled", {}), nlohmann::ordered_json(true));
}

// The version in the build's project line, read from CMakeLists.txt itself.
std::string project_version() {
  const auto lists = std::filesystem::path(MOSSGROVE_TEST_DATA) / ".." / ".." / "CMakeLists.txt";
  auto text = read_whole_file(lists, 1 << 20, FollowLinks::Yes);
  // The ASSERT macros need a function that returns void, so this only records the failure; the
  // empty string returned below then stops the caller's test.
  EXPECT_TRUE(text) << lists;
  std::smatch m;
  if (!text || !std::regex_search(*text, m, std::regex(R"(project\(mossgrove VERSION ([0-9A-Za-z.+-]+))"))) return "";
  // The match points into text, so the group is copied to the returned string while text still
  // lives.
  return m[1];
}

TEST_F(CommandRouterTest, EveryReportedVersionIsTheBuildsProjectVersion) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(call("plugin:app|version", {}), nlohmann::ordered_json(version));
  EXPECT_EQ(call("plugin:app|shell_version", {}), nlohmann::ordered_json(version));
  auto context = build_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->version, version);
  // What the window's automation session is told.
  const SemVer& v = context->package.version;
  // Only three numbers are joined, so a project version such as 1.2.0-rc.1 would fail here.
  EXPECT_EQ(fmt::format("{}.{}.{}", v.major, v.minor, v.patch), version);
  // What the update check and the page's "you have" line report.
  EXPECT_EQ(current_version(), version);
  EXPECT_EQ(configured_update_settings().current_version, version);
}

TEST_F(CommandRouterTest, ListenGivesDistinctIdsAndEmitReachesTheSink) {
  // The same event is used twice on purpose: ids must differ per listener, not per event name.
  auto a = call("plugin:event|listen", {{"event", "trigger-backup"}});
  auto b = call("plugin:event|listen", {{"event", "trigger-backup"}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(call("plugin:event|listen", {}));
  EXPECT_EQ(call("plugin:event|emit", {{"event", "page-said"}, {"payload", "hi"}}), nlohmann::ordered_json(nullptr));
  // Must stop the test on a miss, since the next line indexes the first event.
  ASSERT_EQ(sink.named("page-said").size(), 1u);
  EXPECT_EQ(sink.named("page-said")[0].payload, "hi");
}

}  // namespace
}  // namespace mossgrove
