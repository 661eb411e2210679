#include "cloud/cloud.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>

#include "cloud/google_drive.h"
#include "support/os_error.h"

namespace mossgrove {

namespace {

std::string setting(const char* variable, const char* built_in, bool honour_environment) {
  if (!honour_environment) return built_in;
  const char* v = std::getenv(variable);
  if (v != nullptr && *v != '\0') return v;
  return built_in;
}

}  // namespace

CloudEndpoints cloud_endpoints(bool honour_environment) {
  return CloudEndpoints{
      setting("MOSSGROVE_OAUTH_AUTH_URL", MOSSGROVE_OAUTH_AUTH_URL, honour_environment),
      setting("MOSSGROVE_OAUTH_TOKEN_URL", MOSSGROVE_OAUTH_TOKEN_URL, honour_environment),
      setting("MOSSGROVE_DRIVE_API_URL", MOSSGROVE_DRIVE_API_URL, honour_environment),
      setting("MOSSGROVE_DRIVE_UPLOAD_URL", MOSSGROVE_DRIVE_UPLOAD_URL, honour_environment),
  };
}

CloudEndpoints cloud_endpoints() { return cloud_endpoints(kEndpointOverrides); }

std::string default_google_client_id() { return MOSSGROVE_OAUTH_CLIENT_ID; }
std::string default_google_client_secret() { return MOSSGROVE_OAUTH_CLIENT_SECRET; }

std::string effective_client_id(const CloudCredentials& credentials) {
  return credentials.google_client_id.value_or(default_google_client_id());
}

std::string effective_client_secret(const CloudCredentials& credentials) {
  return credentials.google_client_secret.value_or(default_google_client_secret());
}

Result<std::unique_ptr<CloudBackend>> create_cloud_backend(CloudProvider provider,
                                                           const CloudCredentials& credentials) {
  return create_cloud_backend(provider, credentials, cloud_endpoints(), HttpTimeouts{});
}

Result<std::unique_ptr<CloudBackend>> create_cloud_backend(CloudProvider provider,
                                                           const CloudCredentials& credentials,
                                                           const CloudEndpoints& endpoints,
                                                           HttpTimeouts timeouts) {
  switch (provider) {
    case CloudProvider::GoogleDrive:
      return std::unique_ptr<CloudBackend>(std::make_unique<GoogleDriveBackend>(
          effective_client_id(credentials), effective_client_secret(credentials), endpoints, timeouts));
    case CloudProvider::OneDrive:
      return fail("OneDrive is not yet implemented. This feature is coming soon.");
    case CloudProvider::Dropbox:
      return fail("Dropbox is not yet implemented. This feature is coming soon.");
  }
  return fail("Unknown provider");
}

Result<std::string> compute_file_md5(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open file for MD5: " + last_os_error_text());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return fail("Failed to read file for MD5: MD5 is not available");
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read file for MD5: " + last_os_error_text());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace mossgrove
