/*
 * Runs commands by name with JSON arguments and checks how names are looked up, how arguments are
 * refused and what the commands answer. `invoke` hands back a result or an error text, while
 * `invoke_handler` reports through a callback and says by its return value whether the name is
 * known. Commands of one test share state through the data home, so the order of calls matters: a
 * job or setting saved by one call is read back by a later one. Other tests look at the files
 * themselves, to show that refused arguments or plain reads wrote nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "commands/dispatcher.h"
#include "fakes/command_fixture.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "store/config.h"
#include "store/history.h"
#include "support/rfc3339.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

// No job is created beforehand, so a test sees the defaults and an absent configuration file.
// `sink`, `app` and `d` build on one another in that order.
class DispatcherTest : public ::testing::Test {
 protected:
  DataHome home;
  RecordingSink sink;
  AppState app{sink};
  Dispatcher d{app};
};

TEST_F(DispatcherTest, UnknownNamesAreNotCommands) {
  // Several names are near misses of get_jobs: a capital letter, a trailing space, a changed last
  // letter. The others vary in length, down to the empty name.
  for (const char* name : {"Get_jobs", "get_jobs ", "select_folder", "abcdef", "abcdefghijklmnopqrstuvwxyz123",
                           "nine_char", "eleven_char", "", "get_jobz"}) {
    bool called = false;
    // For an unknown name the handler returns false and must leave the callback alone, so the
    // caller can tell "no such command" from a command that failed.
    EXPECT_FALSE(d.invoke_handler(name, json::object(), [&](CommandResult) { called = true; })) << name;
    EXPECT_FALSE(called);
    // The name is quoted unchanged, so "get_jobs " keeps its space in the message.
    EXPECT_EQ(d.invoke(name, json::object()).error(), std::string("Command ") + name + " not found");
  }
  // A known command with an unknown id answers null, not an error.
  EXPECT_TRUE(d.invoke("get_job", {{"jobId", "x"}})->is_null());
  EXPECT_TRUE(d.invoke("get_jobs", nullptr)->is_array());
}

TEST(CommandTable, FindsNamesOfAnyLength) {
  CommandTable table;
  // The names have 1, 5 and 47 characters, so the lookup can't depend on a fixed range of lengths.
  const std::string names[] = {"a", "get_x", "a_command_name_longer_than_any_registered_today"};
  for (const auto& n : names) table.add(n, [](CommandContext&) -> CommandResult { return nlohmann::ordered_json(1); });
  // Looked up after the last add, so adding a name must not lose an earlier one.
  for (const auto& n : names) EXPECT_NE(table.find(n), nullptr) << n;
  // One letter short of the registered name: a mere prefix must not match.
  EXPECT_EQ(table.find("a_command_name_longer_than_any_registered_toda"), nullptr);
}

TEST_F(DispatcherTest, MistypedArgumentsNeverRunTheBody) {
  // `text` need only be a part of the error. The first case spells out the whole message, most
  // others just the part that differs. 4294967296 is 2^32, one more than a u32 holds, and 30.0 is
  // refused although it is whole, because the JSON type decides.
  struct Case {
    const char* command;
    json args;
    const char* text;
  } cases[] = {
      {"set_upload_speed_limit", {{"kbps", -1}}, "invalid args `kbps` for command `set_upload_speed_limit`: invalid value: integer `-1`, expected u32"},
      {"set_upload_speed_limit", {{"kbps", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {"set_upload_speed_limit", {{"kbps", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
      {"set_upload_speed_limit", {{"kbps", 30.0}}, "invalid type: floating point `30`, expected u32"},
      {"set_upload_speed_limit", {{"kbps", "100"}}, "invalid type: string \"100\", expected u32"},
      {"cleanup_history", {{"days", -1}}, "expected u32"},
      {"cleanup_history", json::object(), "command cleanup_history missing required key days"},
      {"get_backup_history", {{"limit", -3}}, "expected u64"},
      {"get_backup_history", {{"limit", 1.5}}, "expected u64"},
      {"toggle_ransomware_protection", {{"enabled", 1}}, "invalid type: integer `1`, expected a boolean"},
      {"toggle_desktop_notifications", {{"enabled", "false"}}, "expected a boolean"},
      {"create_job", {{"name", "n"}}, "missing required key sourcePath"},
      {"update_job", {{"job", {{"name", "n"}, {"source_path", "/s"}}}}, "invalid args `job` for command `update_job`"},
      {"update_job", json::object(), "command update_job missing required key job"},
      {"update_job", {{"job", nullptr}}, "invalid args `job` for command `update_job`: invalid type: null, expected struct BackupJob"},
  };
  for (const auto& c : cases) {
    auto r = d.invoke(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    // Searching for the part lets a case leave out the start of the message, which repeats the
    // argument and command names.
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(std::filesystem::exists(home.config()));
}

TEST_F(DispatcherTest, SettingsCommands) {
  // With nothing saved yet, both switches are on and there is no upload limit.
  EXPECT_EQ(*d.invoke("get_ransomware_protection", nullptr), true);
  EXPECT_TRUE(d.invoke("get_upload_speed_limit", nullptr)->is_null());
  EXPECT_EQ(*d.invoke("get_desktop_notifications", nullptr), true);
  ASSERT_TRUE(d.invoke("set_upload_speed_limit", {{"kbps", 0}}));
  // Zero is kept as a number and stays distinct from null, which stands for no limit.
  EXPECT_EQ(*d.invoke("get_upload_speed_limit", nullptr), 0);
  // 4294967295 is 2^32 - 1, the largest value a u32 holds; the refused case above is one higher.
  ASSERT_TRUE(d.invoke("set_upload_speed_limit", {{"kbps", 4294967295u}}));
  EXPECT_EQ(*d.invoke("get_upload_speed_limit", nullptr), 4294967295u);
  // Leaving out `kbps` clears the limit, whereas cleanup_history treats its missing `days` as an
  // error.
  ASSERT_TRUE(d.invoke("set_upload_speed_limit", json::object()));
  EXPECT_TRUE(d.invoke("get_upload_speed_limit", nullptr)->is_null());
  ASSERT_TRUE(d.invoke("toggle_ransomware_protection", {{"enabled", false}}));
  ASSERT_TRUE(d.invoke("toggle_desktop_notifications", {{"enabled", false}}));
  EXPECT_EQ(*d.invoke("get_ransomware_protection", nullptr), false);
  EXPECT_EQ(*d.invoke("get_desktop_notifications", nullptr), false);
}

TEST_F(DispatcherTest, JobCommands) {
  // The paths differ in the trailing slash alone, so they have to be normalised before they are
  // compared.
  auto same = d.invoke("create_job", {{"name", "n"}, {"sourcePath", "/data/x/"}, {"destinationPath", "/data/x"}});
  EXPECT_EQ(same.error(), "Source and destination cannot be the same folder");
  // A destination inside the source is allowed; just the same folder is refused.
  auto a = d.invoke("create_job", {{"name", "A"}, {"sourcePath", "/data"}, {"destinationPath", "/data/backup"}});
  ASSERT_TRUE(a) << a.error();
  auto b = d.invoke("create_job", {{"name", "B"}, {"sourcePath", "/b"}, {"destinationPath", nullptr}});
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)["destination_path"].is_null());
  const std::string id_a = (*a)["id"];
  // The compact form keeps the declared key order.
  EXPECT_EQ(a->begin().key(), "id");

  // Going through text turns the ordered answer into a plain json value that can be edited and
  // sent back, as a page would do.
  json edited = json::parse(a->dump());
  edited["name"] = "A2";
  // The key is sent as scheduleType and read back below as schedule_type, so the input accepts a
  // spelling that the output does not use.
  edited["schedule"] = {{"enabled", true}, {"scheduleType", "weekly"}, {"time", "21:30"}, {"days", {0, 4}}};
  // A path of nothing but blanks counts as no destination and reads back as null.
  edited["destination_path"] = "   ";
  ASSERT_TRUE(d.invoke("update_job", {{"job", edited}}));
  auto got = d.invoke("get_job", {{"jobId", id_a}});
  EXPECT_EQ((*got)["name"], "A2");
  EXPECT_EQ((*got)["schedule"]["schedule_type"], "weekly");
  EXPECT_TRUE((*got)["destination_path"].is_null());
  auto jobs = d.invoke("get_jobs", nullptr);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0]["id"], id_a);  // kept at its position

  edited["id"] = "nobody";
  EXPECT_EQ(d.invoke("update_job", {{"job", edited}}).error(), "Job not found");
  // The id is still "nobody", yet the error is now about the folders: they are checked before the
  // job is looked up.
  edited["destination_path"] = edited["source_path"];
  EXPECT_EQ(d.invoke("update_job", {{"job", edited}}).error(), "Source and destination cannot be the same folder");

  EXPECT_EQ(*d.invoke("delete_job", {{"jobId", id_a}}), true);
  // Deleting a job that is already gone answers false and is not an error.
  EXPECT_EQ(*d.invoke("delete_job", {{"jobId", id_a}}), false);
  EXPECT_EQ(d.invoke("get_jobs", nullptr)->size(), 1u);
}

TEST_F(DispatcherTest, HistoryCommands) {
  EXPECT_EQ(d.invoke("get_backup_history", nullptr)->dump(), "[]");
  // Nothing can be removed from an empty history, but the command still saves it, which is why the
  // file exists on the next line.
  EXPECT_EQ(*d.invoke("cleanup_history", {{"days", 30}}), 0);
  EXPECT_TRUE(std::filesystem::exists(home.data() / "history.json"));
  // An unknown record id gives the same null as a successful delete.
  EXPECT_TRUE(d.invoke("delete_history_record", {{"recordId", "x"}})->is_null());
  // Compared as text, so the key order counts as well as the zeros and the null for no planned
  // run.
  EXPECT_EQ(d.invoke("get_health_summary", nullptr)->dump(),
            R"({"totalJobs":0,"healthy":0,"warning":0,"critical":0,"totalFilesBacked":0,"nextScheduled":null})");
}

namespace {

// Everything below `root` as it lies on the disk: bytes, inode and the times
// of every file and folder, so that any write (also a file replaced by a
// rename, or a temporary file made and removed in a folder) shows.
std::map<std::string, std::string> disk_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto note = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    // The change time is part of the state because a program can set the modification time back
    // but not this one. The inode shows a file replaced by another with equal bytes.
    std::string state = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    // Content is read from regular files alone; folders and links are described by their numbers.
    if (S_ISREG(st.st_mode)) state += " " + read_file(p);
    out[fs::relative(p, root).string()] = state;
  };
  note(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) note(e.path());
  return out;
}

}  // namespace

// The page asks for the jobs, the history and the health summary all the
// time; none of these reads may write to the data folder.
TEST_F(CommandsTest, ReadingCommandsLeaveTheDataFolderAsItWas) {
  write_file(files / "src" / "a.txt", "alpha");
  const std::string id = create(files / "src", files / "dst");
  const std::string other = create(files / "other", std::nullopt);
  edit(other, [](BackupJob& j) { j.schedule.enabled = true; });
  // The records are added through the history file's path, without running a backup.
  const fs::path history = *history_path();
  for (int i = 0; i < 5; ++i) {
    BackupRecord r;
    r.id = "r" + std::to_string(i);
    // Odd records belong to `id` and even ones to `other`, so neither job is without history.
    r.job_id = i % 2 ? id : other;
    r.started_at = now_rfc3339();
    r.status = "success";
    ASSERT_TRUE(add_history_record(history, r));
  }
  // The first read after a save makes the .bak copies; from then on the
  // files match them.
  (void)load_config();
  (void)load_history_records(history);
  ASSERT_TRUE(fs::exists(home.data() / "config.json.bak"));
  ASSERT_TRUE(fs::exists(home.data() / "history.json.bak"));
  // The snapshot covers the whole base folder and has to follow the two loads above.
  const auto before = disk_state(home.base());

  const std::pair<const char*, json> reads[] = {
      {"get_jobs", nullptr},
      {"get_job", {{"jobId", id}}},
      {"get_backup_history", nullptr},
      {"get_backup_history", {{"jobId", id}}},
      {"get_backup_history", {{"limit", 2}}},
      {"get_health_summary", nullptr},
      {"get_startup_warnings", nullptr},
      {"get_desktop_notifications", nullptr},
      {"get_ransomware_protection", nullptr},
      {"get_upload_speed_limit", nullptr},
      {"get_cloud_credentials", nullptr},
      {"get_watching_jobs", nullptr},
      {"list_backup_versions", {{"jobId", id}}},
      {"estimate_backup", {{"jobId", id}}},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& [command, args] : reads) {
      // A read that fails early would write nothing and prove nothing, so each call must also
      // succeed.
      auto r = d.invoke(command, args);
      ASSERT_TRUE(r) << command << ": " << r.error();
    }
  // Checked before the final comparison, so this call is covered by it too.
  EXPECT_EQ((*d.invoke("get_health_summary", nullptr))["healthy"], 2);
  EXPECT_EQ(disk_state(home.base()), before);
}
