#pragma once

// The cloud drive as the backup run sees it: one provider object per
// destination and run, reached through the CloudBackend interface, plus the
// local checksum that decides whether a file needs uploading.
//
// Every operation blocks the calling task until its answer arrives; every
// request carries a connect time-out and a stall time-out, so a dead network
// ends an operation with an error text instead of hanging the run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "store/config_records.h"
#include "support/hashing.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// A file found in a cloud folder under a given name.
struct RemoteFile {
  std::string id;
  // None for a file the drive keeps no checksum for (a native document).
  std::optional<std::string> md5_checksum;
};

class CloudBackend {
 public:
  virtual ~CloudBackend() = default;

  // Turns the destination's refresh token into an access token for this run.
  virtual Result<std::string> refresh_access_token(const std::string& refresh_token) = 0;

  // Finds the folder of that name (leading and trailing "/" dropped), or
  // creates it; gives its id.
  virtual Result<std::string> ensure_folder(const std::string& access_token, const std::string& folder_name) = 0;

  // Stores the local file in the folder under `file_name` (the path relative
  // to the job's source, "/" between folders). When the folder already holds
  // a file of that name its content is replaced, so a changed file never
  // leaves a second copy behind.
  virtual Status upload_file(const std::string& access_token, const std::string& folder_id,
                             const std::filesystem::path& local_path, const std::string& file_name) = 0;

  // The MD5 the drive keeps for the file of that name in the folder; none when
  // there is no such file or it has no checksum.
  virtual Result<std::optional<std::string>> get_remote_md5(const std::string& access_token,
                                                            const std::string& folder_id,
                                                            const std::string& file_name) = 0;

  // The first file of that name in the folder, with its id and checksum.
  virtual Result<std::optional<RemoteFile>> find_remote_file(const std::string& access_token,
                                                             const std::string& folder_id,
                                                             const std::string& file_name) = 0;

  // Stores the local file like upload_file, with the look-up already done:
  // `existing_id` is the file of that name found in the folder, none when the
  // look-up found nothing or failed (the file is then uploaded as new).
  virtual Status upload_file_as(const std::string& access_token, const std::string& folder_id,
                                const std::filesystem::path& local_path, const std::string& file_name,
                                const std::optional<std::string>& existing_id) {
    (void)existing_id;
    return upload_file(access_token, folder_id, local_path, file_name);
  }

  // A cancel fired on `token` ends a request in flight with an error.
  virtual void set_cancel(CancelToken token) { (void)token; }
  // Uploads send at most this many kilobytes (1024 bytes) per second; none
  // or 0 is no limit.
  virtual void set_upload_limit(std::optional<std::uint32_t> kbps) { (void)kbps; }
};

// The addresses of the cloud drive's services. The build's defaults are the
// provider's public endpoints. In a build with the test hooks only, the
// environment variables MOSSGROVE_OAUTH_AUTH_URL, MOSSGROVE_OAUTH_TOKEN_URL,
// MOSSGROVE_DRIVE_API_URL and MOSSGROVE_DRIVE_UPLOAD_URL override them (tests
// point them at loopback fakes); a shipped program never sends the refresh
// token or the client secret where its environment says.
struct CloudEndpoints {
  std::string auth_url;
  std::string token_url;
  std::string drive_api_url;     // scheme and host; "/drive/v3/files" is appended
  std::string drive_upload_url;  // scheme and host; "/upload/drive/v3/files" is appended
};
CloudEndpoints cloud_endpoints();
// The same, reading the environment only when told to.
CloudEndpoints cloud_endpoints(bool honour_environment);
#if MOSSGROVE_TEST_HOOKS
inline constexpr bool kEndpointOverrides = true;
#else
inline constexpr bool kEndpointOverrides = false;
#endif

// The built-in desktop OAuth client (build settings, empty unless the build
// supplies them).
std::string default_google_client_id();
std::string default_google_client_secret();

// The client a provider object and the sign-in use: each configured value
// that is not null wins on its own, the built-in one fills the other.
std::string effective_client_id(const CloudCredentials& credentials);
std::string effective_client_secret(const CloudCredentials& credentials);

// Limits of every cloud request: how long to wait for a connection, how long
// a transfer may move no byte at all before it is given up, and how long a
// request of each kind may take in all (a server that trickles bytes is given
// up too).
struct HttpTimeouts {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{60};
  std::chrono::milliseconds token_total{std::chrono::seconds(60)};
  std::chrono::milliseconds query_total{std::chrono::seconds(120)};
  std::chrono::milliseconds transfer_total{std::chrono::minutes(15)};
};

// A provider object for one destination and run. `credentials` is the
// configuration's cloud_credentials as loaded now, so a change of the client
// takes effect for the next provider object. OneDrive and Dropbox are refused
// with their fixed texts.
Result<std::unique_ptr<CloudBackend>> create_cloud_backend(CloudProvider provider,
                                                           const CloudCredentials& credentials);
// The same against explicit endpoints and limits (tests and tools).
Result<std::unique_ptr<CloudBackend>> create_cloud_backend(CloudProvider provider,
                                                           const CloudCredentials& credentials,
                                                           const CloudEndpoints& endpoints,
                                                           HttpTimeouts timeouts);

}  // namespace mossgrove

// Formats a provider as its stored text ("GoogleDrive", "OneDrive", "Dropbox").
template <>
struct fmt::formatter<mossgrove::CloudProvider> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(mossgrove::CloudProvider p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(mossgrove::cloud_provider_text(p), ctx);
  }
};
