/*
 * Checks how the configuration is created, read, recovered, converted and kept private on disk.
 * Tests that touch files begin with a DataHome, which supplies the paths that load_config,
 * save_config and update_config then work on. The usual path is to write some text in place of
 * config.json, load it, and then ask config_recovery or the get_startup_warnings command how that
 * load ended, so the load has to come before the question. Commands go through a Dispatcher over
 * an AppState where refusals and command results matter. The kill, thread and process tests
 * instead judge the file that is left once the writers are gone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "commands/dispatcher.h"
#include "store/config.h"
#include "store/history.h"
#include "fakes/data_home.h"
#include "fakes/processes.h"
#include "fakes/recording_sink.h"

using namespace mossgrove;
using namespace mossgrove::testing;
namespace fs = std::filesystem;

namespace {

// Matches by prefix only, since the tests do not fix what follows it in the name of a copy that
// was set aside.
int count_corrupt(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.corrupt-")) ++n;
  return n;
}

// All n jobs share one name, so a file that mixes two saves would show differing names. The
// killed-while-saving test relies on this.
AppConfig config_with_jobs(int n, const std::string& name) {
  AppConfig c = default_config();
  for (int i = 0; i < n; ++i) c.jobs.push_back(new_backup_job(name, "/src/" + name, "/dst/" + name));
  return c;
}

}  // namespace

TEST(ConfigStore, FirstStartCreatesNothingUntilSaved) {
  DataHome home;
  AppConfig c = load_config();
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(config_recovery(), ConfigRecovery::Ok);
  // Loading must leave the disk alone: even the data folder is still absent here, so it is the
  // save below that creates both folder and file.
  EXPECT_FALSE(fs::exists(home.data()));
  ASSERT_TRUE(save_config(c));
  EXPECT_TRUE(fs::exists(home.config()));
  EXPECT_EQ(load_config(), c);
}

TEST(ConfigStore, NewJobDefaults) {
  BackupJob j = new_backup_job("Docs", "/docs", std::nullopt);
  // 36 characters with '4' at index 14 is the text form of a version 4 UUID: 8 digits, a hyphen, 4
  // digits and a hyphen fill indexes 0 to 13, and the version digit comes next.
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_EQ(j.id[14], '4');
  EXPECT_TRUE(j.enabled);
  EXPECT_EQ(j.sync_delay_secs, 30u);
  EXPECT_EQ(j.exclusion_patterns, (std::vector<std::string>{"*.tmp", "*.log", "node_modules", "**/.git", "target",
                                                            ".next", ".turbo", "dist"}));
  EXPECT_FALSE(j.destination_path);
}

// The stages depend on each other: the .bak made from the good file feeds the recovery, spoiling
// that .bak leads to the degraded state, and only then is there something to reset.
TEST(ConfigStore, RecoveredDegradedAndReset) {
  DataHome home;
  RecordingSink sink;
  AppState app(sink);
  Dispatcher d(app);
  ASSERT_TRUE(d.invoke("create_job", {{"name", "A"}, {"sourcePath", "/a"}, {"destinationPath", "/b"}}));
  (void)load_config();  // a good read writes the .bak
  ASSERT_TRUE(fs::exists(home.data() / "config.json.bak"));

  // Damaged file, good .bak: recovered.
  write_file(home.config(), "{ this is not json");
  AppConfig c = load_config();
  ASSERT_EQ(c.jobs.size(), 1u);
  // Finding job "A" shows that the .bak was used; falling back to defaults would have given no
  // jobs.
  EXPECT_EQ(c.jobs[0].name, "A");
  EXPECT_EQ(*d.invoke("get_startup_warnings", nullptr), nlohmann::ordered_json::parse(R"({"configRecovery":"recovered"})"));
  EXPECT_EQ(count_corrupt(home.data()), 1);

  // Both damaged (a byte-order mark counts as damage): degraded.
  write_file(home.data() / "config.json.bak", "\xEF\xBB\xBF{\"version\":3,\"jobs\":[]}");
  c = load_config();
  EXPECT_TRUE(c.jobs.empty());
  // The empty job list does not prove the .bak was refused, because its text lists no jobs either.
  // Only the recovery state tells the two apart.
  EXPECT_EQ(config_recovery(), ConfigRecovery::Degraded);
  EXPECT_EQ(*d.invoke("get_startup_warnings", nullptr), nlohmann::ordered_json::parse(R"({"configRecovery":"degraded"})"));
  // Taken before the refused command, so that the comparison below can show that the refusal left
  // the file byte for byte as it was.
  const std::string damaged = read_file(home.config());
  auto created = d.invoke("create_job", {{"name", "B"}, {"sourcePath", "/x"}, {"destinationPath", "/y"}});
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().find("config.json is damaged"), std::string::npos) << created.error();
  EXPECT_NE(created.error().find("Reset the settings"), std::string::npos) << created.error();
  EXPECT_EQ(read_file(home.config()), damaged);

  // Reset: defaults saved, ok again.
  auto reset = d.invoke("reset_settings", nullptr);
  ASSERT_TRUE(reset) << reset.error();
  // Asked before the test loads again, so the reset has to clear the degraded state; the load that
  // follows then shows that the defaults really reached the disk.
  EXPECT_EQ(*d.invoke("get_startup_warnings", nullptr), nlohmann::ordered_json::parse(R"({"configRecovery":"ok"})"));
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(config_recovery(), ConfigRecovery::Ok);
}

TEST(ConfigStore, FormerVersionsAreNotCurrentFormat) {
  DataHome home;
  // Version 2 without profiles, and no version at all, are former formats
  // that fail to convert: damaged.
  for (const char* text : {R"({"version":2,"jobs":[]})", R"({"jobs":[]})"}) {
    write_file(home.config(), text);
    (void)load_config();
    EXPECT_EQ(config_recovery(), ConfigRecovery::Degraded) << text;
    // Each text must be judged with no backup to fall back on: a readable .bak would turn the
    // expected Degraded into Recovered.
    fs::remove(home.data() / "config.json.bak");
  }
}

TEST(ConfigStore, KilledWhileSavingLeavesAWholeConfiguration) {
  DataHome home;
  // Gives a valid answer for a child that is killed before its first save completes: version 0
  // with one job.
  ASSERT_TRUE(save_config(config_with_jobs(1, "v0")));
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop, so it cannot return into the test runner and carry on with
    // the remaining tests as a second process.
    if (child == 0) {
      // Version i holds (i % 7) + 1 jobs, all named "v<i>".
      for (int i = 1;; ++i) (void)save_config(config_with_jobs(i % 7 + 1, "v" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 8000)(rng)));
    // SIGKILL cannot be caught, so no cleanup runs in the child. Only the way a save replaces the
    // file can keep it whole.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that the load below does not race with a last
    // write.
    waitpid(child, &status, 0);
    AppConfig c = load_config();
    // Recovered is accepted here; what must not happen is that neither the file nor its backup can
    // be read.
    ASSERT_NE(config_recovery(), ConfigRecovery::Degraded) << "round " << round;
    ASSERT_FALSE(c.jobs.empty());
    const std::string name = c.jobs[0].name;
    const int version = std::stoi(name.substr(1));
    // The name tells how many jobs belong to it: "v9" must come with 9 % 7 + 1 = 3 jobs, "v13"
    // with 7.
    ASSERT_EQ(c.jobs.size(), static_cast<std::size_t>(version == 0 ? 1 : version % 7 + 1)) << name;
    // The count alone would miss a mix of saves of equal size, such as v2 and v9 with 3 jobs each.
    for (const auto& j : c.jobs) ASSERT_EQ(j.name, name);
  }
}

TEST(ConfigStore, ConcurrentCreatesLoseNothing) {
  DataHome home;
  RecordingSink sink;
  AppState app(sink);
  Dispatcher d(app);
  std::vector<std::jthread> threads;
  // Each thread copies t, because the loop goes on changing it while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = d.invoke("create_job", {{"name", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                         {"sourcePath", "/s"},
                                         {"destinationPath", "/d/" + std::to_string(t) + "-" + std::to_string(i)}});
        ASSERT_TRUE(r) << r.error();
      }
    });
  // Destroying the jthreads joins them, so the 8 * 50 = 400 creations are finished before the file
  // is counted.
  threads.clear();
  EXPECT_EQ(load_config().jobs.size(), 400u);
}

// Separate processes changing the configuration at once: each change is
// made on the file as the one before left it.
TEST(ConfigStore, ChangesFromSeparateProcessesAreAllKept) {
  DataHome home;
  ASSERT_TRUE(save_config(default_config()));
  const int ok = run_in_processes(20, [](int i) {
    for (int n = 0; n < 3; ++n) {
      // The job is added to the configuration that update_config hands in, not to one loaded
      // earlier. A copy from before the call would drop what other processes added since.
      auto r = update_config([&](AppConfig& c) -> Status {
        add_job(c, new_backup_job("p" + std::to_string(i) + "-" + std::to_string(n), "/s", "/d"));
        return {};
      });
      if (!r) return false;
    }
    return true;
  });
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(load_config().jobs.size(), 60u);
}

// The configuration holds the client secret and the password hash: the data
// folder and every file the store writes there are the user's alone, also
// when an earlier version left them open and after the user tightened them.
TEST(ConfigStore, DataFolderAndItsFilesArePrivate) {
  DataHome home;
  // The mask also keeps the set-id and sticky bits, so the comparisons below fail on those as well
  // as on wider read or write access.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  // As an earlier version left them.
  fs::create_directories(home.data());
  fs::permissions(home.data(), fs::perms(0755));
  // Has to be a readable configuration: only a good load goes on to write the .bak whose mode is
  // checked below.
  write_file(home.config(), serialize_app_config_pretty(config_with_jobs(1, "a")));
  fs::permissions(home.config(), fs::perms(0644));

  (void)load_config();  // refreshes the .bak
  ASSERT_TRUE(save_config(config_with_jobs(2, "b")));
  EXPECT_EQ(mode(home.data()), fs::perms::owner_all);
  EXPECT_EQ(mode(home.config()), private_file);
  EXPECT_EQ(mode(home.data() / "config.json.bak"), private_file);

  auto history = history_path();
  ASSERT_TRUE(history);
  BackupRecord record;
  record.id = "r";
  ASSERT_TRUE(add_history_record(*history, record));
  // This file did not exist before the record was added, so here the mode at creation is tested,
  // not the narrowing of an old one.
  EXPECT_EQ(mode(*history), private_file);

  // A damaged file set aside keeps none of the earlier wide mode.
  write_file(home.config(), "{ damaged");
  fs::permissions(home.config(), fs::perms(0644));
  (void)load_config();
  EXPECT_EQ(config_recovery(), ConfigRecovery::Recovered);
  int corrupt = 0;
  for (auto& e : fs::directory_iterator(home.data())) {
    if (!e.path().filename().string().starts_with("config.json.corrupt-")) continue;
    ++corrupt;
    EXPECT_EQ(mode(e.path()), private_file);
  }
  // Without this count the loop would pass even if no file had been set aside.
  EXPECT_EQ(corrupt, 1);
}

TEST(ConfigStore, FormerFormatsConvertWithStableIds) {
  DataHome home;
  // The names are the jobs expected, in order. In the single-folder format the name is the last
  // real part of the source, so "/home/me/Docs/./" gives "Docs", while "/" has none and gives
  // "Backup". In the profile format every source of p1 becomes a job; p2, inactive and without a
  // destination, adds none.
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"source_path":"/home/me/Docs","destination_path":"/media/me/disk/backup","last_backup":"x"})", {"Docs"}},
      {R"({"source_path":"/","destination_path":"/mnt/b"})", {"Backup"}},
      {R"({"source_path":"/home/me/Docs/.","destination_path":"/mnt/b"})", {"Docs"}},
      {R"({"source_path":"/home/me/Docs/./","destination_path":"/mnt/b"})", {"Docs"}},
      {R"({"version":2,"profiles":{
          "p1":{"id":"p1","name":"One","source_paths":["/a/Photos","/a/Music/","/a/Mail"],"destination_path":"/mnt/d",
                "versioning":{"enabled":true,"max_versions":3},"last_backup":"2024-01-01T00:00:00Z"},
          "p2":{"id":"p2","name":"Two","source_paths":["/b/Nothing"],"versioning":[false,5]}},
          "active_profile_id":"p1"})",
       {"Photos", "Music", "Mail"}},
  };
  RecordingSink sink;
  AppState app(sink);
  Dispatcher d(app);
  for (const auto& c : cases) {
    write_file(home.config(), c.text);
    auto first = d.invoke("get_jobs", nullptr);
    auto second = d.invoke("get_jobs", nullptr);
    ASSERT_TRUE(first && second);
    // The whole output is compared, ids included. An id drawn at random during conversion would
    // differ between the two calls.
    EXPECT_EQ(first->dump(), second->dump()) << c.text;
    std::vector<std::string> names;
    for (const auto& j : *first) names.push_back(j["name"]);
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(config_recovery(), ConfigRecovery::Ok);
  }
  // The file of the last case is still in place, so these are the jobs of profile p1, which must
  // carry over its versioning and last backup time.
  AppConfig converted = load_config();
  EXPECT_TRUE(converted.jobs[0].versioning.enabled);
  EXPECT_EQ(converted.jobs[0].versioning.max_versions, 3u);
  EXPECT_EQ(converted.jobs[0].last_backup, "2024-01-01T00:00:00Z");
  EXPECT_NE(converted.jobs[0].id, converted.jobs[1].id);
  // Not written back by the load.
  EXPECT_NE(read_file(home.config()).find("profiles"), std::string::npos);

  // A source listed twice in one profile gives two jobs with ids of their
  // own, the same at every load; deleting one leaves the other.
  const char* twice = R"({"version":2,"profiles":{"p1":{"id":"p1","name":"One",
      "source_paths":["/a/Photos","/a/Mail","/a/Photos"],"destination_path":"/mnt/d",
      "versioning":{"enabled":false,"max_versions":5}}},"active_profile_id":"p1"})";
  const auto converted_twice = migrate_legacy_config(twice);
  ASSERT_TRUE(converted_twice.has_value());
  const AppConfig once = *converted_twice;
  const AppConfig again = *migrate_legacy_config(twice);
  ASSERT_EQ(once.jobs.size(), 3u);
  // The two files differ in versioning and in their other sources, so the id of the first
  // "/a/Photos" cannot depend on either.
  EXPECT_EQ(once.jobs[0].id, converted.jobs[0].id);  // unchanged for a source listed once
  EXPECT_NE(once.jobs[0].id, once.jobs[2].id);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(once.jobs[i].id, again.jobs[i].id);

  // A blank destination is none, as in a job record (found by fuzzing: it
  // converted to a job that read back without its destination).
  const auto blank = migrate_legacy_config(R"({"version":2,"profiles":{"p":{"id":"p","name":"P","source_paths":["/a"],
      "destination_path":" ","versioning":{"enabled":false,"max_versions":5}}},"active_profile_id":"p"})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->jobs.empty());
  // Unlike the profile above, which converts to an empty job list, a single-folder file with a
  // missing or blank side is refused outright, and parse_config_file reports that as its error.
  for (const char* none : {R"({"source_path":"/a"})", R"({"destination_path":"/b"})", "{}",
                           R"({"version":1,"profiles":{}})", R"({"source_path": "/home/u/Music", "destination_path": ""})",
                           R"({"source_path":"/a","destination_path":"  \t"})"}) {
    EXPECT_FALSE(migrate_legacy_config(none)) << none;
    EXPECT_EQ(parse_config_file(none).error(), "legacy migration failed") << none;
  }
}

TEST(ConfigStore, FormerDataFolderIsMovedOnce) {
  DataHome home;
  write_file(home.base() / "Quarrybrooke" / "config.json", R"({"version":3,"jobs":[]})");
  write_file(home.base() / "Quarrybrooke" / "history.json", "h");
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(config_recovery(), ConfigRecovery::Ok);
  // The old folder has to be gone, so a copy that leaves it behind would fail. The history text
  // "h" is no JSON and still arrives unchanged.
  EXPECT_FALSE(fs::exists(home.base() / "Quarrybrooke"));
  EXPECT_EQ(read_file(home.data() / "history.json"), "h");

  // With both folders present nothing moves.
  DataHome other;
  write_file(other.base() / "Quarrybrooke" / "config.json", R"({"version":3,"jobs":[]})");
  // A data folder holding nothing but "logs" is enough to stop the move, even though it has no
  // config.json.
  fs::create_directories(other.data() / "logs");
  (void)load_config();
  EXPECT_TRUE(fs::exists(other.base() / "Quarrybrooke" / "config.json"));
  EXPECT_FALSE(fs::exists(other.config()));
}
