#pragma once

// The Google Drive provider: token refresh at the OAuth token endpoint, folder
// look-up and creation, checksum look-up and uploads through the Drive REST
// API version 3. It keeps no token, folder id or cache between calls.

#include <cstdint>
#include <string>

#include "cloud/cloud.h"
#include "cloud/cloud_http.h"

namespace mossgrove {

// Files of this size and more go through a resumable session.
inline constexpr std::uint64_t kResumableThreshold = 5ull * 1024 * 1024;
// The largest chunk of a resumable session (its one read buffer).
inline constexpr std::size_t kUploadChunkSize = 1024 * 1024;

class GoogleDriveBackend : public CloudBackend {
 public:
  GoogleDriveBackend(std::string client_id, std::string client_secret, CloudEndpoints endpoints,
                     HttpTimeouts timeouts);

  Result<std::string> refresh_access_token(const std::string& refresh_token) override;
  Result<std::string> ensure_folder(const std::string& access_token, const std::string& folder_name) override;
  Status upload_file(const std::string& access_token, const std::string& folder_id,
                     const std::filesystem::path& local_path, const std::string& file_name) override;
  Result<std::optional<std::string>> get_remote_md5(const std::string& access_token, const std::string& folder_id,
                                                    const std::string& file_name) override;
  Result<std::optional<RemoteFile>> find_remote_file(const std::string& access_token, const std::string& folder_id,
                                                     const std::string& file_name) override;
  Status upload_file_as(const std::string& access_token, const std::string& folder_id,
                        const std::filesystem::path& local_path, const std::string& file_name,
                        const std::optional<std::string>& existing_id) override;
  void set_cancel(CancelToken token) override { cancel_ = std::move(token); }
  void set_upload_limit(std::optional<std::uint32_t> kbps) override {
    upload_limit_ = std::uint64_t(kbps.value_or(0)) * 1024;
  }

  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

 private:
  Status upload_multipart(const std::string& access_token, const std::string& folder_id,
                          const std::filesystem::path& local_path, const std::string& file_name,
                          const std::optional<std::string>& existing_id, std::uint64_t size);
  Status upload_resumable(const std::string& access_token, const std::string& folder_id,
                          const std::filesystem::path& local_path, const std::string& file_name,
                          const std::optional<std::string>& existing_id, std::uint64_t size);
  Status check_session_uri(const std::string& uri) const;
  // Sends with this provider's cancel token and the overall limit of the
  // request's kind.
  Result<HttpResponse> send(HttpRequest request, std::chrono::milliseconds total_limit) const;

  std::string client_id_;
  std::string client_secret_;
  CloudEndpoints endpoints_;
  HttpTimeouts timeouts_;
  CancelToken cancel_;
  std::uint64_t upload_limit_ = 0;  // bytes per second, 0 for none
};

// Puts a value between the single quotes of a Drive query: backslashes and
// single quotes get a backslash in front.
std::string drive_query_quote(std::string_view value);

}  // namespace mossgrove
