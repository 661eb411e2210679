// Cloud destination commands against the real Secret Service that the test
// run starts (scripts/run-tests.sh).

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "commands/dispatcher.h"
#include "store/config.h"
#include "cloud/credentials.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Each test starts with one job, made through the dispatcher. The tests take the first job in the
// configuration to be the one whose id is in `job`.
class CloudCommandsTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs with an empty `job`.
  void SetUp() override {
    auto r = d.invoke("create_job", {{"name", "J"}, {"sourcePath", "/s"}, {"destinationPath", "/d"}});
    ASSERT_TRUE(r);
    job = (*r)["id"];
  }

  // Loads the configuration again on each call, so a test sees what was saved and not just what a
  // command answered. The list is a copy: one taken before a removal still holds the removed
  // entry.
  std::vector<CloudDestination> destinations() { return load_config().jobs.at(0).cloud_destinations; }

  Result<nlohmann::ordered_json> add(const std::string& provider, const std::string& token) {
    return d.invoke("add_cloud_destination", {{"jobId", job}, {"provider", provider}, {"name", "Drive"},
                                              {"folderPath", "Backups"}, {"refreshToken", token}});
  }

  // The order of these members matters: `app` is built from `sink` and `d` from `app`, and
  // destruction runs the other way round.
  DataHome home;
  RecordingSink sink;
  AppState app{sink};
  Dispatcher d{app};
  std::string job;
};

TEST_F(CloudCommandsTest, ProvidersAndUnknownJobs) {
  // Provider names are matched exactly; these differ from the accepted "google_drive" in case
  // alone.
  EXPECT_EQ(add("GoogleDrive", "t").error(), "Unknown provider");
  EXPECT_EQ(add("Google_drive", "t").error(), "Unknown provider");
  // Job and provider are both wrong here, and the answer shows that the job is reported first.
  EXPECT_EQ(d.invoke("add_cloud_destination", {{"jobId", "nobody"}, {"provider", "nope"}, {"name", "n"},
                                               {"folderPath", "f"}, {"refreshToken", "t"}})
                .error(),
            "Job not found");
  for (const char* p : {"GOOGLE_DRIVE", "google-drive", "onedrive"})
    EXPECT_EQ(d.invoke("connect_cloud_provider", {{"provider", p}}).error(), "Unsupported provider") << p;
  // A refused call must not leave a half-made destination in the saved job.
  EXPECT_TRUE(destinations().empty());
}

TEST_F(CloudCommandsTest, AddKeepsTheTokenInTheCredentialStoreOnly) {
  auto r = add("google_drive", "1//refresh-token-value");
  ASSERT_TRUE(r) << r.error();
  auto list = destinations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].provider, CloudProvider::GoogleDrive);
  EXPECT_TRUE(list[0].enabled);
  // The configuration holds a reference in place of the token: a fixed prefix and the
  // destination's id, so an id "d1" would give "keyring:cloud_d1".
  EXPECT_EQ(list[0].refresh_token, "keyring:cloud_" + list[0].id);
  // The raw text is searched, so the token would be found under any key of the file.
  EXPECT_EQ(read_file(home.config()).find("refresh-token-value"), std::string::npos);
  EXPECT_EQ(resolve_refresh_token(list[0].refresh_token), "1//refresh-token-value");

  ASSERT_TRUE(d.invoke("remove_cloud_destination", {{"jobId", job}, {"destinationId", list[0].id}}));
  EXPECT_TRUE(destinations().empty());
  // `list` dates from before the removal, so its reference can still be used to ask for the
  // deleted credential.
  EXPECT_FALSE(resolve_refresh_token(list[0].refresh_token));
}

// The credential is deleted only after the configuration without the
// destination is saved. The save is made to fail by a full file system.
TEST_F(CloudCommandsTest, RemoveWhoseSaveFailsKeepsTheCredential) {
  ASSERT_TRUE(add("google_drive", "1//kept-token"));
  // The destination and the file text are read before the mount, which hides the folder's own
  // content.
  const CloudDestination dest = destinations().at(0);
  const std::string config_text = read_file(home.config());
  const fs::path data = home.data();
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a tmpfs was refused here (" << std::strerror(errno) << ")";
  // The new file system starts empty, so the configuration is put back for the command to find its
  // job and destination.
  write_file(home.config(), config_text);
  {
    // Fill what is left, so the next save cannot write its file.
    std::ofstream filler(data / "filler", std::ios::binary);
    // Sixteen blocks of 4096 bytes make 64 KiB, four times the size of the mount. Each flush
    // pushes a block out at once, so the stream turns false on the first failed write and the loop
    // ends.
    const std::string block(4096, 'f');
    for (int i = 0; i < 16 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
  }
  auto r = d.invoke("remove_cloud_destination", {{"jobId", job}, {"destinationId", dest.id}});
  // Unmounting comes before the checks on `r`, because a failed assertion leaves the test and
  // would leave the mount in place.
  ASSERT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to persist config: ")) << r.error();
  EXPECT_EQ(resolve_refresh_token(dest.refresh_token), "1//kept-token");
  // The credential lies outside the data folder and outlasts it, so the test deletes its own
  // entry.
  delete_refresh_token(dest.refresh_token);
}

TEST_F(CloudCommandsTest, RemoveToggleAndCredentials) {
  // Writing the entries straight into the configuration lets the test choose the ids and their
  // order.
  ASSERT_TRUE(update_config([&](AppConfig& c) -> Result<bool> {
    for (const char* id : {"d1", "d2", "d3"})
      c.jobs[0].cloud_destinations.push_back({id, CloudProvider::GoogleDrive, id, true, "f", "plain"});
    return true;
  }));
  ASSERT_TRUE(d.invoke("remove_cloud_destination", {{"jobId", job}, {"destinationId", "d2"}}));
  // Removing an id that is not there succeeds and changes nothing; an unknown job is still an
  // error.
  ASSERT_TRUE(d.invoke("remove_cloud_destination", {{"jobId", job}, {"destinationId", "absent"}}));
  auto list = destinations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "d1");
  EXPECT_EQ(list[1].id, "d3");
  EXPECT_EQ(d.invoke("remove_cloud_destination", {{"jobId", "nobody"}, {"destinationId", "d1"}}).error(),
            "Job not found");

  ASSERT_TRUE(d.invoke("toggle_cloud_destination", {{"jobId", job}, {"destinationId", "d3"}, {"enabled", false}}));
  // With d2 gone, d3 has moved from index 2 to index 1.
  EXPECT_FALSE(destinations()[1].enabled);
  // Unlike removal, toggling a missing destination is an error.
  EXPECT_EQ(d.invoke("toggle_cloud_destination", {{"jobId", job}, {"destinationId", "d2"}, {"enabled", true}}).error(),
            "Destination not found");

  EXPECT_EQ(d.invoke("get_cloud_credentials", nullptr)->dump(),
            R"({"google_client_id":null,"google_client_secret":null})");
  // An empty client id is stored as it is: it reads back as "", while a value that was never saved
  // reads back as null.
  ASSERT_TRUE(d.invoke("save_cloud_credentials", {{"googleClientId", ""}, {"googleClientSecret", "s"}}));
  EXPECT_EQ(d.invoke("get_cloud_credentials", nullptr)->dump(), R"({"google_client_id":"","google_client_secret":"s"})");
}

TEST_F(CloudCommandsTest, StartUpMovesPlainTokensIntoTheStore) {
  ASSERT_TRUE(update_config([&](AppConfig& c) -> Result<bool> {
    c.jobs[0].cloud_destinations.push_back({"m1", CloudProvider::GoogleDrive, "n", true, "f", "plain-secret"});
    // The second entry has no token, which the migration has to tell apart from a plain one.
    c.jobs[0].cloud_destinations.push_back({"m2", CloudProvider::GoogleDrive, "n", true, "f", ""});
    return true;
  }));
  migrate_plain_refresh_tokens();
  auto list = destinations();
  EXPECT_EQ(list[0].refresh_token, "keyring:cloud_m1");
  // An empty token stays empty and gets no reference, since there is nothing to move.
  EXPECT_EQ(list[1].refresh_token, "");
  EXPECT_EQ(read_file(home.config()).find("plain-secret"), std::string::npos);
  EXPECT_EQ(resolve_refresh_token(list[0].refresh_token), "plain-secret");
  delete_refresh_token(list[0].refresh_token);
}
