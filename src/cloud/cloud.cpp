/*
 * Decides which addresses and which OAuth client the cloud code uses, and builds the provider
 * object from them. Addresses come from the build settings, or from the environment where that is
 * allowed; the client id and secret come from the user's configuration, with the built-in values
 * as a fallback. The short create_cloud_backend fills in the usual endpoints and time-outs and
 * passes on to the long one, where the provider is chosen. Nothing is cached here, so each call
 * works from the values it is given or reads at that moment.
 */
#include "cloud/cloud.h"

#include <cstdlib>

#include "cloud/google_drive.h"

namespace mossgrove {

namespace {

// A variable that is set but empty counts as unset, so it can't blank out an address.
std::string setting(const char* variable, const char* built_in, bool honour_environment) {
  if (!honour_environment) return built_in;
  const char* v = std::getenv(variable);
  if (v != nullptr && *v != '\0') return v;
  return built_in;
}

}  // namespace

CloudEndpoints cloud_endpoints(bool honour_environment) {
  // The values fill CloudEndpoints by position, so their order must match the order of its fields.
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

// Only a missing value falls back: a configured empty string is still a value and is used as it
// stands.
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
  // Reached only when provider holds a number outside the named values, for example after a cast.
  return fail("Unknown provider");
}

}  // namespace mossgrove
