#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "update/update_settings.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/update_server.h"
#include "fakes/processes.h"

extern char** environ;

namespace mossgrove {
namespace {

using json = nlohmann::ordered_json;
using testing::read_file;
using testing::UpdateServer;
using testing::write_file;

constexpr const char* kBackupRunning = "A backup is running. Wait for it to finish, or cancel it, then update.";

class UpdateCommands : public ::testing::Test {
 protected:
  testing::DataHome home;
  UpdateServer server;
  testing::RecordingSink sink;
  AppState app{sink};
  Dispatcher dispatcher{app};
  testing::TempDir dir;

  // A release whose signature is for other bytes: should a check let the
  // call through to the download, it is refused there, never installed.
  void publish_forged_release() {
    server.publish({.version = "1.0.2"});
    write_file(dir / "other", "other bytes");
    auto manifest = server.manifest();
    manifest["platforms"]["linux-x86_64"]["signature"] = server.sign(dir / "other");
    server.write_manifest(manifest);
  }
};

TEST_F(UpdateCommands, CheckReportsTheOfferInItsFixedShape) {
  struct Case {
    std::optional<UpdateServer::Release> release;
    json expected;
  };
  const Case cases[] = {
      {std::nullopt, {{"available", false}, {"currentVersion", "1.0.1"}, {"newVersion", "1.0.1"}, {"notes", ""}}},
      {UpdateServer::Release{.version = "1.0.2"},
       {{"available", true}, {"currentVersion", "1.0.1"}, {"newVersion", "1.0.2"}, {"notes", ""}}},
      {UpdateServer::Release{.version = "1.1.0-beta.1", .notes = "Faster restores"},
       {{"available", true}, {"currentVersion", "1.0.1"}, {"newVersion", "1.1.0-beta.1"}, {"notes", "Faster restores"}}},
  };
  for (const auto& c : cases) {
    if (c.release) server.publish(*c.release);
    auto result = dispatcher.invoke("check_for_update", nullptr);
    ASSERT_TRUE(result) << result.error();
    // Compared as text, so the key order counts too.
    EXPECT_EQ(result->dump(), c.expected.dump());
  }
  EXPECT_TRUE(sink.events().empty());

  std::filesystem::remove(server.www() / "manifest.json");
  EXPECT_EQ(dispatcher.invoke("check_for_update", nullptr).error(),
            "Update check failed with status: 404 Not Found");
}

TEST_F(UpdateCommands, InstallIsRefusedWhileAnyLongOperationRuns) {
  publish_forged_release();
  // The refusal names what runs.
  const struct {
    std::vector<std::string> keys;
    std::string text;
  } cases[] = {
      {{"job-1"}, kBackupRunning},
      {{RunningOperations::restore_key("job-1")},
       "A restore is running. Wait for it to finish, or cancel it, then update."},
      {{RunningOperations::verify_key("job-1")},
       "A verification is running. Wait for it to finish, or cancel it, then update."},
      {{RunningOperations::verify_key("job-2"), "job-1", RunningOperations::restore_key("job-1")},
       "A backup, a restore and a verification are running. Wait for them to finish, or cancel them, then update."},
  };
  for (const auto& c : cases) {
    for (const auto& key : c.keys) ASSERT_TRUE(app.operations.try_register(key, CancelHandle()).value());
    EXPECT_EQ(dispatcher.invoke("install_update", nullptr).error(), c.text);
    for (const auto& key : c.keys) ASSERT_TRUE(app.operations.remove(key));
  }
  EXPECT_TRUE(sink.named("update-download-progress").empty());
}

TEST_F(UpdateCommands, InstallChecksAgainAndFindsAWithdrawnUpdate) {
  server.publish({.version = "1.0.2"});
  ASSERT_TRUE(dispatcher.invoke("check_for_update", nullptr)->at("available").get<bool>());
  auto manifest = server.manifest();
  manifest["version"] = "1.0.1";
  manifest["platforms"] = nlohmann::json::object();
  server.write_manifest(manifest);
  EXPECT_EQ(dispatcher.invoke("install_update", nullptr).error(), "No update is available.");
  EXPECT_TRUE(sink.events().empty());
}

// While the package downloads, the install holds off every new long
// operation, whatever starts it (the page, a folder change, a schedule or a
// drive arrival all go through these commands), and lets them start again
// once it has ended without installing.
TEST_F(UpdateCommands, NothingStartsWhileAnUpdateDownloads) {
  const auto source = dir / "source";
  const auto destination = dir / "destination";
  write_file(source / "a.txt", "a");
  std::filesystem::create_directories(destination);
  auto created = dispatcher.invoke("create_job", json{{"name", "Job"},
                                                      {"sourcePath", source.string()},
                                                      {"destinationPath", destination.string()}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];

  publish_forged_release();
  auto manifest = server.manifest();
  std::string url = manifest["platforms"]["linux-x86_64"]["url"];
  url.insert(url.rfind('/') + 1, "gated/");
  manifest["platforms"]["linux-x86_64"]["url"] = url;
  server.write_manifest(manifest);

  std::optional<CommandResult> installed;
  std::thread install([&] { installed = dispatcher.invoke("install_update", nullptr); });
  // The first half of the package has arrived; the rest waits for the gate.
  ASSERT_TRUE(sink.wait_for("update-download-progress", 1, std::chrono::seconds(120)));
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"start_backup", {{"jobId", id}}},
           {"start_backup", {{"jobId", id}, {"backupType", "auto"}}},
           {"start_backup", {{"jobId", id}, {"backupType", "scheduled"}}},
           {"start_all_backups", json::object()},
           {"start_restore", {{"jobId", id}, {"restoreTo", (dir / "restored").string()}}},
           {"verify_backup", {{"jobId", id}}},
       }) {
    auto refused = dispatcher.invoke(command, args);
    ASSERT_FALSE(refused) << command << " " << args.dump();
    EXPECT_EQ(refused.error(), kUpdateInstallingText) << command;
  }
  EXPECT_FALSE(std::filesystem::exists(destination / "a.txt"));
  EXPECT_TRUE(sink.named("backup-complete").empty());
  // A second install while one runs is refused too.
  EXPECT_EQ(dispatcher.invoke("install_update", nullptr).error(), "An update is already being installed.");

  write_file(server.www() / "mossgrove-1.0.2.open", "");
  install.join();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->error(), "The update signature does not match the downloaded package");

  auto backup = dispatcher.invoke("start_backup", json{{"jobId", id}});
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(read_file(destination / "a.txt"), "a");
}

TEST(UpdatesNotConfigured, ABuildWithoutAnUpdateAddressAnswersThatItHasNoneAndAsksNobody) {
  testing::DataHome home;
  for (const char* name : {"MOSSGROVE_UPDATE_URL", "MOSSGROVE_UPDATE_PUBKEY", "MOSSGROVE_UPDATE_CA_FILE"})
    unsetenv(name);
  testing::RecordingSink sink;
  AppState app{sink};
  Dispatcher dispatcher{app};
  auto checked = dispatcher.invoke("check_for_update", nullptr);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->dump(),
            json({{"available", false}, {"configured", false}, {"currentVersion", current_version()}}).dump());
  EXPECT_EQ(dispatcher.invoke("install_update", nullptr).error(), "Updates are not configured in this build");
  EXPECT_TRUE(sink.events().empty());
}

// Everything that may reach the install step runs in a copy of the
// command-line invoker, which links the real core, as the program being
// updated: a fault replaces that copy, never the test itself.
class InstallInACopy : public UpdateCommands {
 protected:
  std::filesystem::path program = dir / "bin/mossgrove-invoke";

  void SetUp() override {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(std::filesystem::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke", program);
  }

  struct Run {
    int exit_status = -1;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> progress;  // payloads of the progress events, in order
  };

  // `mossgrove-invoke install_update`; events arrive as JSON lines on stderr.
  Run install_update() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = dir / "stdout";
    const auto err = dir / "stderr";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program.string();
    char command[] = "install_update";
    char* argv[] = {path.data(), command, nullptr};
    Run run;
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_file(out);
    run.err = read_file(err);
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.is_object() && event.value("event", "") == "update-download-progress") {
        run.progress.push_back(event["payload"]);
      }
    }
    return run;
  }
};

TEST_F(InstallInACopy, RefusedPackagesAreNeitherInstalledNorRestarted) {
  server.publish({.version = "1.0.2"});
  const auto package = server.www() / "mossgrove-1.0.2";
  const auto size = std::filesystem::file_size(package);
  const std::string good_signature = server.manifest()["platforms"]["linux-x86_64"]["signature"];
  std::string edited_comment = good_signature;
  edited_comment.insert(edited_comment.find("\ntrusted comment: ") + 18, "version 9 ");
  write_file(dir / "other", "other bytes");
  const std::string original = read_file(program);

  struct Case {
    const char* what;
    std::string signature;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"bad signature", server.sign(dir / "other"), "", "The update signature does not match the downloaded package"},
      {"wrong key", server.sign(package, false, server.make_key("stranger")), "",
       "The update is signed with key "},
      {"edited trusted comment", edited_comment, "", "The trusted comment of the update signature has been altered"},
      {"missing package", good_signature, server.url("mossgrove-9.9.9"),
       "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifest = server.manifest();
    manifest["platforms"]["linux-x86_64"]["signature"] = c.signature;
    if (!c.url.empty()) manifest["platforms"]["linux-x86_64"]["url"] = c.url;
    server.write_manifest(manifest);
    const auto run = install_update();
    ASSERT_EQ(run.exit_status, 1) << run.out << run.err;
    const auto answer = nlohmann::json::parse(run.out);
    ASSERT_TRUE(answer.contains("error")) << run.out;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << run.out;
    EXPECT_EQ(read_file(program), original);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}), 1);
    if (c.url.empty()) {
      // The whole package arrived before it was refused.
      ASSERT_FALSE(run.progress.empty());
      EXPECT_EQ(run.progress.back().dump(), nlohmann::json({{"downloaded", size}, {"total", size}}).dump());
    } else {
      EXPECT_TRUE(run.progress.empty());
    }
  }
}

// A backup that another process of the same data folder started while the
// package downloaded (its running-job lock file is held) stops the swap.
TEST_F(InstallInACopy, RunningWorkIsCheckedAgainJustBeforeTheSwap) {
  server.publish({.version = "1.0.2", .served = "gated"});
  const std::string original = read_file(program);
  std::optional<Run> run;
  std::thread install([&] { run = install_update(); });
  // The copy is downloading once its first progress event is out; a backup
  // another process starts now is one it did not see at its start.
  for (int i = 0; i < 2400 && read_file(dir / "stderr").find("update-download-progress") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t other_restore = testing::hold_in_child(RunningOperations::restore_key("job-1"));
  ASSERT_GT(other_restore, 0);
  write_file(server.www() / "mossgrove-1.0.2.open", "");
  install.join();
  testing::kill_child(other_restore);

  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exit_status, 1) << run->out << run->err;
  // Named as what it is, though another process runs it.
  EXPECT_EQ(nlohmann::json::parse(run->out).value("error", ""),
            "A restore is running. Wait for it to finish, or cancel it, then update.");
  EXPECT_EQ(read_file(program), original);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}), 1);
}

// The release is a script that records how it was started.
TEST_F(InstallInACopy, InstallReplacesTheProgramAndRestartsIntoTheNewOne) {
  const auto ran = dir / "ran";
  std::string release = "#!/bin/sh\nprintf 'new version: %s\\n' \"$*\" > '" + ran.string() + "'\n";
  // Padding, so the download arrives in several pieces.
  release += "# " + std::string(200 * 1024, 'x') + "\n";
  write_file(dir / "release", release);

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    std::filesystem::copy_file(std::filesystem::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke", program,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(ran);
    server.publish({.version = "1.0.2", .package = dir / "release", .chunked = chunked});

    const auto run = install_update();
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    // The new program ran, with the same arguments, and the old one never answered.
    EXPECT_EQ(read_file(ran), "new version: install_update\n") << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(program), release);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}), 1);

    // One progress event per piece, counting up to the whole package.
    ASSERT_GE(run.progress.size(), 2u) << run.err;
    std::uint64_t last = 0;
    for (const auto& p : run.progress) {
      EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
      last = p["downloaded"].get<std::uint64_t>();
      EXPECT_EQ(p["total"], chunked ? nlohmann::json(nullptr) : nlohmann::json(release.size()));
    }
    EXPECT_EQ(last, release.size());
  }
}

}  // namespace
}  // namespace mossgrove
