/*
 * Checks the log files: line format, escaping, filtering, the change of file at midnight, file
 * modes and writing from several threads. The fixture points the logger at a temporary folder and
 * a clock set by hand, so the time in each line and the date in each file name are known
 * beforehand. A test sets the clock, calls init, logs, and reads back the file of the expected UTC
 * day. Logging is state of the whole process, so it is reset after each test and before a second
 * init within one.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/temp_dir.h"
#include "store/logging.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;

namespace {

// Atomic because logging threads read the time through now. A clock that is never set stays at
// zero, which is why some tests read the file of 1970-01-01.
struct FakeClock {
  std::atomic<TimePoint::rep> ns{0};
  void set(TimePoint t) { ns = t.time_since_epoch().count(); }
  TimePoint now() const { return TimePoint{nanoseconds{ns.load()}}; }
};

class LoggingTest : public ::testing::Test {
 protected:
  // The logger holds a clock callback that points into this fixture. Resetting here, before the
  // fixture is destroyed, keeps it from being called afterwards.
  void TearDown() override { reset_logging_for_tests(); }

  // An empty optional stands for an unset filter. A failed check in here ends only this helper,
  // not the test that called it.
  void init(std::optional<std::string> filter) {
    LoggingOptions o;
    o.log_dir = dir.path() / "logs";
    o.filter = std::move(filter);
    o.clock = [this] { return clock.now(); };
    ASSERT_TRUE(init_logging_with(std::move(o)));
  }

  std::string file(const char* date) { return read_file(dir.path() / "logs" / (std::string("backup.log.") + date)); }

  TempDir dir;
  FakeClock clock;
};

}  // namespace

TEST_F(LoggingTest, LineFormat) {
  // The microseconds show that the time is written with six decimals.
  clock.set(sys_days{2026y / December / 14} + 22h + 10min + 123456us);
  init(std::nullopt);
  log_warn("config", "Failed to migrate config from Quarrybrooke to MossGrove, copying instead",
           {{"error", "Permission denied (os error 13)"}});
  // An empty target gives the bare "mossgrove_lib" without a trailing "::".
  log_error("", "Top level");
  const std::string logdir = (dir.path() / "logs").string();
  // Compares the whole file, so the line written by init itself is part of it. Levels are padded
  // to five columns, hence the two spaces before INFO and WARN, and fields follow the message as
  // key=value.
  EXPECT_EQ(file("2026-12-14"),
            "2026-12-14T22:10:00.123456Z  INFO mossgrove_lib::logging: Logging initialized at " + logdir + "\n" +
                "2026-12-14T22:10:00.123456Z  WARN mossgrove_lib::config: Failed to migrate config from Quarrybrooke "
                "to MossGrove, copying instead error=Permission denied (os error 13)\n"
                "2026-12-14T22:10:00.123456Z ERROR mossgrove_lib: Top level\n");
}

TEST_F(LoggingTest, ControlCharactersInMessagesAndFieldsCannotForgeLines) {
  clock.set(sys_days{2026y / December / 14});
  init(std::nullopt);
  // Line feed and carriage return become \n and \r as two visible characters; other control bytes
  // become \x and two hex digits, so a tab is \x09. The bytes of the UTF-8 "é" pass unchanged. The
  // field with a NUL gives its length, 14, because the text would otherwise end at the NUL.
  struct Case {
    std::string message;
    std::string field;
    std::string written;
  } cases[] = {
      {"OAuth error", "x\n2026-01-01T00:00:00Z ERROR forged",
       "OAuth error error=x\\n2026-01-01T00:00:00Z ERROR forged"},
      {"line\r\nbreak", std::string("nul\0bell\a\x1b[1m\x7f", 14), "line\\r\\nbreak error=nul\\x00bell\\x07\\x1b[1m\\x7f"},
      {"tab\tand \xc3\xa9", "plain", "tab\\x09and \xc3\xa9 error=plain"},
  };
  for (const auto& c : cases) log_error("oauth", c.message, {{"error", c.field}});
  std::vector<std::string> lines;
  std::istringstream in(file("2026-12-14"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line from init plus one per case; a line break that got through unescaped would raise the
  // count.
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(lines[i + 1].ends_with("ERROR mossgrove_lib::oauth: " + cases[i].written)) << lines[i + 1];
}

TEST_F(LoggingTest, GlibMessagesGoToTheSameFileAndFilter) {
  clock.set(sys_days{2026y / December / 14});
  // Comes before the g_log calls, since init is what directs GLib messages to this file.
  init("info");
  g_log("Secret", G_LOG_LEVEL_WARNING, "no provider %d", 1);
  g_log("Secret", G_LOG_LEVEL_DEBUG, "too chatty");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "plain message");
  const std::string text = file("2026-12-14");
  EXPECT_NE(text.find(" WARN mossgrove_lib::glib: no provider 1 domain=Secret\n"), std::string::npos) << text;
  // The line break right after the text shows that a message without a domain gets no domain
  // field, and the level that GLib's MESSAGE becomes is INFO.
  EXPECT_NE(text.find(" INFO mossgrove_lib::glib: plain message\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too chatty"), std::string::npos) << text;
}

TEST_F(LoggingTest, FilterDirectives) {
  // An unset filter and an unreadable one both act like "info". The more specific directive wins
  // whatever the order: "mossgrove_lib::history=trace,info" lets trace through for history while
  // backup stays at info. "mossgrove_lib=debug" covers both targets because they lie below it.
  struct Case {
    std::optional<std::string> filter;
    bool backup_debug, history_debug, backup_info, history_trace;
  } cases[] = {
      {std::nullopt, false, false, true, false},
      {"not a = filter !", false, false, true, false},
      {"debug", true, true, true, false},
      {"mossgrove_lib=debug", true, true, true, false},
      {"warn,mossgrove_lib::history=debug", false, true, false, false},
      {"mossgrove_lib::history=trace,info", false, true, true, true},
      {"off", false, false, false, false},
  };
  for (const auto& c : cases) {
    init(c.filter);
    EXPECT_EQ(log_enabled(LogLevel::Debug, "backup"), c.backup_debug) << c.filter.value_or("unset");
    EXPECT_EQ(log_enabled(LogLevel::Debug, "history"), c.history_debug) << c.filter.value_or("unset");
    EXPECT_EQ(log_enabled(LogLevel::Info, "backup"), c.backup_info) << c.filter.value_or("unset");
    EXPECT_EQ(log_enabled(LogLevel::Trace, "history"), c.history_trace) << c.filter.value_or("unset");
    reset_logging_for_tests();
  }
  init("warn,mossgrove_lib::history=debug");
  log_debug("history", "kept");
  log_debug("backup", "dropped");
  log_info("backup", "dropped too");
  const std::string text = file("1970-01-01");
  EXPECT_NE(text.find("DEBUG mossgrove_lib::history: kept"), std::string::npos);
  // One search covers both refused lines, as "dropped too" contains the same word.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LoggingTest, NewFileAfterUtcMidnightAndAppendOnSameDay) {
  clock.set(sys_days{2026y / December / 14} + 23h + 59min + 59s);
  init(std::nullopt);
  log_info("backup", "before midnight");
  // Two seconds later but on the next UTC day, with no new init between, so the file has to be
  // chosen as lines are written.
  clock.set(sys_days{2026y / December / 15} + 1s);
  log_info("backup", "after midnight");
  reset_logging_for_tests();
  init(std::nullopt);  // a second start the same UTC day appends
  log_info("backup", "second start");
  EXPECT_NE(file("2026-12-14").find("before midnight"), std::string::npos);
  EXPECT_EQ(file("2026-12-14").find("after midnight"), std::string::npos);
  const auto second = file("2026-12-15");
  // Still there after the second start, so opening an existing file must not empty it.
  EXPECT_NE(second.find("after midnight"), std::string::npos);
  EXPECT_NE(second.find("second start"), std::string::npos);
}

// Logs are the user's alone: the folder, a new day's file and a file an
// earlier version left readable by others.
TEST_F(LoggingTest, LogFolderAndFilesArePrivate) {
  namespace fs = std::filesystem;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms(0755));
  // Already exists when init runs on the same day, so its mode has to be narrowed on opening,
  // while the file for the 15th has to be created private.
  write_file(logs / "backup.log.2026-12-14", "old\n");
  fs::permissions(logs / "backup.log.2026-12-14", fs::perms(0644));
  clock.set(sys_days{2026y / December / 14} + 23h);
  init(std::nullopt);
  clock.set(sys_days{2026y / December / 15} + 1h);
  log_info("backup", "next day");
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(logs), fs::perms::owner_all);
  for (const char* name : {"backup.log.2026-12-14", "backup.log.2026-12-15"})
    EXPECT_EQ(mode(logs / name), fs::perms::owner_read | fs::perms::owner_write) << name;
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  init(std::nullopt);
  {
    // The inner block joins the threads at its end, so all lines are written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i) log_info("backup", std::string(200, static_cast<char>('a' + t)));
      });
  }
  const std::string text = file("1970-01-01");
  // A line passes only if it is 200 times the same letter, so a piece of another thread's text
  // inside it fails the match.
  const std::regex line(R"(1970-01-01T00:00:00\.000000Z  INFO mossgrove_lib::backup: (a{200}|b{200}|c{200}|d{200}))");
  // Starts after the first line, which init wrote and which does not fit the pattern.
  std::size_t start = text.find('\n') + 1, count = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line));
    start = end + 1;
    ++count;
  }
  // 4 threads * 500 lines: shows that no line was lost, which the pattern alone would not.
  EXPECT_EQ(count, 2000u);
}
