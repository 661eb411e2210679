// Backups to a cloud destination end to end: the start_backup command runs the
// real backup run, which reaches the fake Drive and its token endpoint over
// HTTP through the real Google Drive provider (endpoints taken from the
// environment, client from the configuration, refresh token kept in plain
// text in the destination).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "fakes/data_home.h"
#include "fakes/fake_drive.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "store/history.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakeDrive;
using testing::FakeDriveFaults;
using testing::FakeDriveFile;
using testing::RecordedRequest;
using testing::write_file;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr const char* kDestinationName = "Drive";

std::string pattern_bytes(std::uint64_t size, char seed) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return s;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class CloudBackupRun : public ::testing::Test {
 protected:
  CloudBackupRun() : app(sink), dispatcher(app) {
    auto r = update_config([&](AppConfig& c) -> Status {
      c.ransomware_protection = false;
      c.cloud_credentials = CloudCredentials{drive.client_id, drive.client_secret};
      return {};
    });
    EXPECT_TRUE(r) << r.error();
  }

  // A cloud-only job over `source` with one enabled Google Drive destination.
  std::string create_job(const fs::path& source, const std::string& refresh_token) {
    auto r = dispatcher.invoke("create_job", {{"name", "Docs"}, {"sourcePath", source.string()},
                                              {"destinationPath", nullptr}});
    EXPECT_TRUE(r) << r.error();
    const std::string id = (*r)["id"].get<std::string>();
    auto edited = update_config([&](AppConfig& c) -> Status {
      BackupJob* j = find_job(c, id);
      if (!j) return fail("no job");
      j->exclusion_patterns.clear();
      j->cloud_destinations = {
          CloudDestination{"dest-1", CloudProvider::GoogleDrive, kDestinationName, true, "/MossGrove/", refresh_token}};
      return {};
    });
    EXPECT_TRUE(edited) << edited.error();
    return id;
  }

  json run(const std::string& id) {
    sink.clear();
    drive.clear_requests();
    (void)dispatcher.invoke("start_backup", {{"jobId", id}, {"backupType", "manual"}});
    auto all = sink.named("backup-complete");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : json(all.back().payload);
  }

  BackupRecord last_record(const std::string& id) {
    auto path = history_path();
    EXPECT_TRUE(path);
    auto records = get_job_history(*path, id, 50);
    EXPECT_FALSE(records.empty());
    return records.empty() ? BackupRecord{} : records.front();
  }

  std::vector<FakeDriveFile> stored() {
    std::vector<FakeDriveFile> out;
    for (auto& f : drive.files())
      if (f.mime_type != "application/vnd.google-apps.folder") out.push_back(f);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }

  // Upload requests of the last run: (method, uploadType) pairs and chunk PUTs.
  std::size_t uploads(const std::string& method, const std::string& type) {
    auto all = drive.requests();
    return std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) {
      return r.method == method && r.path.starts_with("/upload/drive/v3/files") && r.query.contains("uploadType") &&
             r.query.at("uploadType") == type;
    });
  }
  // File look-ups of the last run (folder searches not counted).
  std::size_t lookups() {
    auto all = drive.requests();
    return std::count_if(all.begin(), all.end(), [](const RecordedRequest& r) {
      return r.method == "GET" && r.query.contains("fields") && r.query.at("fields") == "files(id,md5Checksum)";
    });
  }
  std::size_t chunks() {
    auto all = drive.requests();
    return std::count_if(all.begin(), all.end(), [](const RecordedRequest& r) { return r.method == "PUT"; });
  }

  FakeDrive drive;
  ScopedEnv token_url{"MOSSGROVE_OAUTH_TOKEN_URL", drive.base_url() + "/token"};
  ScopedEnv api_url{"MOSSGROVE_DRIVE_API_URL", drive.base_url()};
  ScopedEnv upload_url{"MOSSGROVE_DRIVE_UPLOAD_URL", drive.base_url()};
  testing::DataHome home;
  testing::TempDir dir;
  testing::RecordingSink sink;
  AppState app;
  Dispatcher dispatcher;
};

TEST_F(CloudBackupRun, UploadsEverythingThenNothingThenUpdatesChangedFilesInPlace) {
  const fs::path src = dir / "src";
  const std::string big = pattern_bytes(5 * MiB + 100, 'a');
  write_file(src / "a.txt", "alpha");
  write_file(src / "docs/b.txt", "beta");
  write_file(src / "docs/sub/a.txt", "same name, other folder");
  write_file(src / "big.bin", big);
  const std::string id = create_job(src, drive.refresh_token);

  // The first run also meets 308 answers that carry no Range header.
  drive.set_faults(FakeDriveFaults{.omit_range_header = true});
  json done = run(id);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["errorsCount"], 0);
  EXPECT_EQ(done["cloudFilesUploaded"], 4);
  EXPECT_EQ(uploads("POST", "multipart"), 3u);
  EXPECT_EQ(uploads("POST", "resumable"), 1u);
  EXPECT_EQ(chunks(), 6u);
  auto files = stored();
  ASSERT_EQ(files.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.txt", "alpha"}, {"big.bin", big}, {"docs/b.txt", "beta"}, {"docs/sub/a.txt", "same name, other folder"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, expected[i].first);
    EXPECT_TRUE(files[i].content == expected[i].second) << files[i].name;
  }
  const BackupRecord first = last_record(id);
  EXPECT_EQ(first.cloud_files_uploaded, 4u);
  EXPECT_EQ(first.copied_files.size(), 4u);

  // Nothing changed: every file is skipped by its checksum.
  drive.set_faults({});
  done = run(id);
  EXPECT_EQ(done["cloudFilesUploaded"], 0);
  EXPECT_EQ(done["errorsCount"], 0);
  EXPECT_EQ(sink.named("backup-progress").back().payload["filesSkipped"], 4);
  EXPECT_EQ(uploads("POST", "multipart") + uploads("POST", "resumable") + chunks(), 0u);

  // A changed small and a changed large file replace their Drive files'
  // content; no second copy appears.
  const std::string big2 = pattern_bytes(5 * MiB + 100, 'b');
  write_file(src / "docs/b.txt", "beta, revised");
  write_file(src / "big.bin", big2);
  done = run(id);
  EXPECT_EQ(done["cloudFilesUploaded"], 2);
  EXPECT_EQ(done["errorsCount"], 0);
  EXPECT_EQ(uploads("PATCH", "multipart"), 1u);
  EXPECT_EQ(uploads("PATCH", "resumable"), 1u);
  // One look-up a file serves both the checksum test and the upload.
  EXPECT_EQ(lookups(), 4u);
  EXPECT_EQ(uploads("POST", "multipart") + uploads("POST", "resumable"), 0u);
  auto after = stored();
  ASSERT_EQ(after.size(), 4u);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, files[i].id) << after[i].name;
  EXPECT_TRUE(after[1].content == big2);
  EXPECT_EQ(after[2].content, "beta, revised");
  EXPECT_EQ(after[3].content, "same name, other folder");
}

// A file look-up that fails does not stop the file's upload.
// The upload limit of the settings holds for both kinds of upload. Measured
// as the rate the run's uploads went at: on loopback, without the limit, they
// go at hundreds of megabytes a second.
TEST_F(CloudBackupRun, UploadsKeepToTheUserUploadLimit) {
  const fs::path src = dir / "src";
  write_file(src / "small.bin", pattern_bytes(MiB, 'a'));
  write_file(src / "big.bin", pattern_bytes(5 * MiB, 'b'));
  const std::string id = create_job(src, drive.refresh_token);
  constexpr std::uint32_t kbps = 512;
  ASSERT_TRUE(dispatcher.invoke("set_upload_speed_limit", {{"kbps", kbps}}));

  const auto started = std::chrono::steady_clock::now();
  json done = run(id);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(done["cloudFilesUploaded"], 2);
  EXPECT_EQ(uploads("POST", "multipart"), 1u);
  EXPECT_EQ(uploads("POST", "resumable"), 1u);
  const double rate = 6.0 * MiB / took.count();
  // libcurl keeps the average of each transfer; its first burst may run a
  // little ahead.
  EXPECT_LE(rate, kbps * 1024.0 * 1.25) << took.count() << " s";
}

TEST_F(CloudBackupRun, FailedLookUpStillUploads) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "alpha");
  write_file(src / "big.bin", pattern_bytes(5 * MiB, 'd'));
  const std::string id = create_job(src, drive.refresh_token);
  drive.set_faults(FakeDriveFaults{.file_search_error = true});
  const json done = run(id);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["errorsCount"], 0);
  EXPECT_EQ(done["cloudFilesUploaded"], 2);
  EXPECT_EQ(lookups(), 2u);
  EXPECT_EQ(uploads("POST", "multipart"), 1u);
  EXPECT_EQ(uploads("POST", "resumable"), 1u);
  EXPECT_EQ(stored().size(), 2u);
}

// Each failure of the provider costs exactly one error with its text; the
// other files of the destination still go up where the failure allows.
TEST_F(CloudBackupRun, EachFailureCountsOneErrorWithItsText) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "alpha");
  write_file(src / "big.bin", pattern_bytes(5 * MiB, 'c'));
  struct Case {
    const char* label;
    FakeDriveFaults faults;
    std::string refresh_token;  // empty: the one the fake accepts
    std::string message;
    std::vector<std::string> left_on_drive;
  } cases[] = {
      {"token refused",
       {},
       "stale-refresh-token",
       "Cloud auth failed for Drive: Token refresh failed (400 Bad Request): "
       R"({"error":"invalid_grant","error_description":"Bad Request"})",
       {}},
      {"folder refused",
       {.refuse_folder_create = true},
       "",
       "Cloud folder creation failed for Drive: Failed to parse create response: missing field `id`",
       {}},
      {"chunk refused",
       {.fail_chunk = 2},
       "",
       "Cloud upload to Drive failed for big.bin: Chunk upload failed (400): bad chunk",
       {"a.txt"}},
      {"multipart refused",
       {.multipart_status = 403},
       "",
       "Cloud upload to Drive failed for a.txt: Upload failed (403 Forbidden): "
       R"({"error":{"code":403,"message":"Upload refused"}})",
       {"big.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDrive fresh;
    // Every case starts from an empty drive: point the provider at a new fake.
    ScopedEnv t{"MOSSGROVE_OAUTH_TOKEN_URL", fresh.base_url() + "/token"};
    ScopedEnv a{"MOSSGROVE_DRIVE_API_URL", fresh.base_url()};
    ScopedEnv u{"MOSSGROVE_DRIVE_UPLOAD_URL", fresh.base_url()};
    fresh.set_faults(c.faults);
    const std::string id = create_job(src, c.refresh_token.empty() ? fresh.refresh_token : c.refresh_token);

    sink.clear();
    (void)dispatcher.invoke("start_backup", {{"jobId", id}, {"backupType", "manual"}});
    auto complete = sink.named("backup-complete");
    ASSERT_EQ(complete.size(), 1u);
    const json done = complete[0].payload;
    EXPECT_EQ(done["errorsCount"], 1);
    EXPECT_EQ(done["errorMessages"], json::array({c.message}));
    EXPECT_EQ(done["cloudFilesUploaded"], c.left_on_drive.size());
    const BackupRecord record = last_record(id);
    EXPECT_EQ(record.errors_count, 1u);
    EXPECT_EQ(record.error_messages, std::vector<std::string>{c.message});
    // Some uploads make it a partial failure, none a failure.
    EXPECT_EQ(record.status, c.left_on_drive.empty() ? "failed" : "partial_failure");
    EXPECT_EQ(done["status"], record.status);

    std::vector<std::string> names;
    for (auto& f : fresh.files())
      if (f.mime_type != "application/vnd.google-apps.folder") names.push_back(f.name);
    EXPECT_EQ(names, c.left_on_drive);

    // Once the fault is gone, the next run uploads only what is missing.
    fresh.set_faults({});
    if (!c.refresh_token.empty()) continue;
    sink.clear();
    (void)dispatcher.invoke("start_backup", {{"jobId", id}, {"backupType", "manual"}});
    ASSERT_EQ(sink.named("backup-complete").size(), 1u);
    EXPECT_EQ(sink.named("backup-complete")[0].payload["errorsCount"], 0);
    EXPECT_EQ(sink.named("backup-complete")[0].payload["cloudFilesUploaded"], 2 - c.left_on_drive.size());
    EXPECT_EQ(fresh.files().size(), 3u);  // the folder and the two files, once each
  }
}

}  // namespace
}  // namespace mossgrove
