#include "shell/context.h"

#include <algorithm>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "update/minisign.h"
#include "update/update_settings.h"

namespace mossgrove {

Status validate_updater_settings(const UpdaterSettings& s) {
  // A build without updates has neither.
  if (s.endpoint.empty() && s.public_key.empty()) return {};
  constexpr std::string_view https = "https://";
  if (!s.endpoint.starts_with(https) || s.endpoint.size() == https.size() ||
      s.endpoint.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("The update endpoint must be an https address: " + s.endpoint);
  }
  auto key = parse_minisign_public_key(s.public_key);
  if (!key) return fail(key.error());
  // The comment names the key; a key file whose comment names another key
  // has been put together by hand.
  auto file = decode_base64(s.public_key);
  const std::string comment = file ? file->substr(0, file->find('\n')) : "";
  // minisign prints the id as a number, without leading zeros.
  std::string id = minisign_key_id_text(key->key_id);
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  if (!comment.ends_with(" " + id))
    return fail("The update public key is not valid: its comment does not name its key id");
  return {};
}

Result<GeneratedContext> build_context() {
  GeneratedContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);

  c.window.label = std::string(kMainWindowLabel);
  c.window.start_page = "index.html";
  c.window.title = std::string(kProductName);
  c.window.width = 900;
  c.window.height = 720;
  c.window.min_width = 700;
  c.window.min_height = 500;

  c.security.content_security_policy = std::string(kContentSecurityPolicy);

  c.updater = {update_endpoint(), update_public_key()};
  if (auto ok = validate_updater_settings(c.updater); !ok) return fail(ok.error());

  auto version = parse_semver(kAppVersion);
  if (!version) return fail(version.error());
  c.package = {std::string(kProductName), *version, "", std::string(kPackageDescription), std::string(kPackageName)};

  c.default_icon.rgba = embedded::blob("mossgrove-16.rgba");
  if (c.default_icon.rgba.size() != 16u * 16u * 4u) return fail("The default window icon is missing");

  c.manifests = permission_manifests();
  c.permissions = &resolved_permissions();
  return c;
}

}  // namespace mossgrove
