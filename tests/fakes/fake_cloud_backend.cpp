/*
 * Implements the cloud interface on top of a shared in-memory drive. Each backend object holds
 * only a pointer to the drive, so folders and the call log carry over from one backend to the
 * next. Calls are logged before they can be refused, which lets a test see failed attempts as
 * well.
 */
#include "fakes/fake_cloud_backend.h"

namespace mossgrove::testing {

namespace {

class FakeBackend final : public CloudBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeCloudDrive> drive) : drive_(std::move(drive)) {}

  Result<std::string> refresh_access_token(const std::string& refresh_token) override {
    std::lock_guard lock(drive_->mutex);
    drive_->calls.push_back("refresh");
    if (refresh_token == drive_->refuse_token) return fail("invalid_grant");
    return "access-for-" + refresh_token;
  }

  Result<std::string> ensure_folder(const std::string&, const std::string& folder_name) override {
    std::lock_guard lock(drive_->mutex);
    drive_->calls.push_back("ensure:" + folder_name);
    drive_->folders[folder_name];
    // The name doubles as the id, so a test can find the folder by name; an existing folder keeps
    // its files.
    return folder_name;
  }

  Status upload_file(const std::string&, const std::string& folder_id, const std::filesystem::path& local_path,
                     const std::string& file_name) override {
    // Hashed before taking the lock, but an error is reported only after the call is logged.
    auto md5 = compute_file_md5(local_path);
    {
      std::lock_guard lock(drive_->mutex);
      drive_->calls.push_back("upload:" + file_name);
      if (file_name == drive_->refuse_upload) return fail("Upload failed with status 500");
      if (!md5) return fail(md5.error());
      drive_->folders[folder_id][file_name] = *md5;
    }
    // Runs after the lock is released, since the hook may call calls_copy(), which takes the same
    // non-recursive mutex.
    if (drive_->after_upload) drive_->after_upload(file_name);
    return {};
  }

  Result<std::optional<std::string>> get_remote_md5(const std::string&, const std::string& folder_id,
                                                    const std::string& file_name) override {
    std::lock_guard lock(drive_->mutex);
    drive_->calls.push_back("md5:" + file_name);
    auto& folder = drive_->folders[folder_id];
    if (auto it = folder.find(file_name); it != folder.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  }

  Result<std::optional<RemoteFile>> find_remote_file(const std::string& token, const std::string& folder_id,
                                                     const std::string& file_name) override {
    // Takes no lock here because get_remote_md5 does; the call is logged as "md5:".
    auto md5 = get_remote_md5(token, folder_id, file_name);
    if (!md5) return fail(md5.error());
    if (!*md5) return std::optional<RemoteFile>();
    return std::optional<RemoteFile>(RemoteFile{file_name, *md5});
  }

 private:
  std::shared_ptr<FakeCloudDrive> drive_;
};

}  // namespace

BackupCloudAccess FakeCloudDrive::access() {
  BackupCloudAccess a;
  // Needs a drive owned by a shared_ptr, otherwise this throws; the captured copy keeps the drive
  // alive as long as the access.
  auto self = shared_from_this();
  a.create_backend = [self](CloudProvider provider) -> Result<std::unique_ptr<CloudBackend>> {
    // The other providers are refused as the real factory refuses them.
    if (provider != CloudProvider::GoogleDrive) return create_cloud_backend(provider, CloudCredentials{});
    return std::unique_ptr<CloudBackend>(std::make_unique<FakeBackend>(self));
  };
  a.resolve_token = [](const std::string& stored) -> Result<std::string> { return stored; };
  return a;
}

}  // namespace mossgrove::testing
