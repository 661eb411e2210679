#include "shell/program.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/data_home.h"
#include "fakes/eventually.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/xvfb_display.h"
#include "store/config.h"
#include "store/logging.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kRecoveredLine = "config.json was corrupt; recovered from .bak";

// A data folder whose config.json is damaged and whose .bak holds one job.
void write_damaged_config(const fs::path& data) {
  AppConfig good = default_config();
  add_job(good, new_backup_job("Photos", "/home/u/photos", "/mnt/disk"));
  write_file(data / "config.json.bak", serialize_app_config_pretty(good));
  write_file(data / "config.json", "{ \"version\": 3, \"jobs\": [");
}

std::string logs_of(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "logs", ec)) all += read_file(entry.path());
  return all;
}

int corrupt_copies(const fs::path& data) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("config.json.corrupt")) ++n;
  return n;
}

// A host program with its standard output read line by line.
class Host {
 public:
  Host(const fs::path& binary, std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), binary.string());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    process_.emplace(std::move(args), fds[1], std::move(env));
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Host() {
    if (out_) std::fclose(out_);
  }

  bool started() const { return process_ && process_->started(); }
  // The next line of its standard output, without the line break.
  std::string line() {
    std::string text;
    if (!out_) return text;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
    return text;
  }
  int wait() { return process_->wait(); }
  int stop() { return process_->stop(); }

 private:
  std::optional<testing::ChildProcess> process_;
  FILE* out_ = nullptr;
};

fs::path built(std::string_view name) { return fs::path(MOSSGROVE_BUILD_DIR) / name; }

// The environment of a host with a data folder and a runtime folder of its
// own, and no session bus to meet another program on.
std::vector<std::string> host_env(const fs::path& home) {
  return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          // A bus that is not there: no autolaunch of one either.
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), "MOSSGROVE_LOG=info",
          // The window's toolkit keeps process-long allocations.
          "ASAN_OPTIONS=detect_leaks=0"};
}

TEST(Program, ItsStartReportsARecoveredConfigurationAndItsStopJoinsEveryTask) {
  testing::DataHome home;
  write_damaged_config(home.data());
  testing::RecordingSink sink;
  TaskGroup* during = nullptr;
  {
    Program program(sink);
    // What the host starts once admitted comes before the data is read.
    std::string config_when_admitted;
    ASSERT_TRUE(program.start({}, [&] { config_when_admitted = read_file(home.config()); }));
    EXPECT_EQ(config_when_admitted, "{ \"version\": 3, \"jobs\": [");
    EXPECT_EQ(*program.dispatcher().invoke("get_startup_warnings", nullptr),
              nlohmann::ordered_json::parse(R"({"configRecovery":"recovered"})"));
    EXPECT_NE(logs_of(home.data()).find(kRecoveredLine), std::string::npos);

    // A task of the program's own group waits for its operation to be
    // cancelled; the stop must cancel it and wait for it to end.
    during = &program_tasks();
    CancelHandle cancel;
    ASSERT_TRUE(*program.app().operations.try_register("backup:job-1", cancel));
    std::atomic<bool> ended{false};
    spawn_task([token = cancel.get_token(), &ended] {
      while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
    });
    program.stop();
    EXPECT_TRUE(ended);
    program.stop();  // a second stop does nothing
  }
  // The group was the program's own, and went with it.
  EXPECT_NE(&program_tasks(), during);
  reset_logging_for_tests();
}

TEST(Program, AHostThatDoesNotAdmitTheStartReadsNoData) {
  testing::DataHome home;
  write_damaged_config(home.data());
  testing::RecordingSink sink;
  Program program(sink);
  bool asked = false;
  bool went_on = false;
  EXPECT_FALSE(program.start(
      [&] {
        asked = true;
        return false;
      },
      [&] { went_on = true; }));
  EXPECT_TRUE(asked);
  EXPECT_FALSE(went_on);
  // The damaged file is left as it was for the program that does run.
  EXPECT_EQ(read_file(home.config()), "{ \"version\": 3, \"jobs\": [");
  EXPECT_EQ(corrupt_copies(home.data()), 0);
  reset_logging_for_tests();
}

// The window reads its data once its page has loaded; the page's first
// commands come before that and must still see what is stored (the jobs of
// a damaged configuration as recovered from its .bak), never an empty list.
TEST(Program, ACommandRightAfterAStartThatReadsLaterGetsTheStoredJobs) {
  testing::DataHome home;
  write_damaged_config(home.data());
  testing::RecordingSink sink;
  {
    Program program(sink);
    ASSERT_TRUE(program.start({}, {}, Program::DataRead::Later));
    // Nothing was read yet: the damaged file is as it was.
    EXPECT_EQ(read_file(home.config()), "{ \"version\": 3, \"jobs\": [");
    EXPECT_EQ(corrupt_copies(home.data()), 0);

    auto jobs = program.dispatcher().invoke("get_jobs", nlohmann::json::object());
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u) << jobs->dump();
    EXPECT_EQ((*jobs)[0]["name"], "Photos");
    EXPECT_EQ(*program.dispatcher().invoke("get_startup_warnings", nullptr),
              nlohmann::ordered_json::parse(R"({"configRecovery":"recovered"})"));
    // The background start reads nothing a second time.
    program.start_background();
    program.stop();
  }
  EXPECT_EQ(corrupt_copies(home.data()), 1);
  reset_logging_for_tests();
}

// The window, the test host and the command-line tool all go through the
// program's start: each, on its own copy of a damaged configuration, recovers
// it from the .bak the same way, logs it the same way, and (where it answers
// commands) reports it in its start-up warnings.
TEST(Program, EveryHostStartsThroughTheSameSequence) {
  const std::string recovered = R"({"configRecovery":"recovered"})";

  {  // The command-line tool.
    testing::TempDir home;
    const fs::path data = home / "config/MossGrove";
    write_damaged_config(data);
    Host tool(built("mossgrove-invoke"), {"get_startup_warnings"}, host_env(home.path()));
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.line(), R"({"ok":)" + recovered + "}");
    EXPECT_EQ(tool.wait(), 0);
    EXPECT_NE(logs_of(data).find(kRecoveredLine), std::string::npos);
    EXPECT_EQ(corrupt_copies(data), 1);
  }
  {  // The test host.
    testing::TempDir home;
    const fs::path data = home / "config/MossGrove";
    write_damaged_config(data);
    Host host(built("mossgrove-serve"), {}, host_env(home.path()));
    ASSERT_TRUE(host.started());
    const std::string ready = host.line();
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    const int port = std::stoi(ready.substr(6));
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/get_startup_warnings",
                           {{"Host", "ipc.localhost"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "{}",
                           "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, recovered);
    EXPECT_EQ(host.stop(), 0);
    EXPECT_NE(logs_of(data).find(kRecoveredLine), std::string::npos);
    EXPECT_EQ(corrupt_copies(data), 1);
  }
  {  // The window, on a display of its own.
    testing::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not start a display";
    testing::TempDir home;
    const fs::path data = home / "config/MossGrove";
    write_damaged_config(data);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    auto env = host_env(home.path());
    env.push_back("DISPLAY=" + display.display());
    Host window(built("mossgrove"), {}, env);
    ASSERT_TRUE(window.started());
    EXPECT_TRUE(eventually([&] { return logs_of(data).find(kRecoveredLine) != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return corrupt_copies(data) == 1; }));
    window.stop();
  }
}

}  // namespace
}  // namespace mossgrove
