#include "shell/context.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/update_settings.h"

namespace mossgrove {

namespace {

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as bytes.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool is_upper_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return fail("Invalid version: " + std::string(text));
    auto part = text.substr(pos, end - pos);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail("Invalid version: " + std::string(text));
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return fail("Invalid version: " + std::string(text));
    pos = end + 1;
  }
  return v;
}

Status validate_updater_settings(const UpdaterSettings& s) {
  constexpr std::string_view https = "https://";
  if (!s.endpoint.starts_with(https) || s.endpoint.size() == https.size() ||
      s.endpoint.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("The update endpoint must be an https address: " + s.endpoint);
  }
  auto bad_key = [](std::string why) { return fail("The update public key is not a minisign public key: " + why); };
  if (s.public_key.size() != 152) return bad_key("its text has " + std::to_string(s.public_key.size()) + " characters, not 152");
  auto file = decode_base64(s.public_key);
  if (!file) return bad_key("it is not base64");
  const std::string& f = *file;
  auto first_end = f.find('\n');
  if (first_end == std::string::npos || f.back() != '\n' || f.find('\n', first_end + 1) != f.size() - 1)
    return bad_key("the key file does not have two lines");
  const std::string comment = f.substr(0, first_end);
  const std::string key_line = f.substr(first_end + 1, f.size() - first_end - 2);
  if (!comment.starts_with("untrusted comment: ") || comment.size() < 35) return bad_key("the first line is no comment");
  const std::string comment_id = comment.substr(comment.size() - 16);
  if (!is_upper_hex(comment_id)) return bad_key("the comment does not end in the key id");
  auto key = decode_base64(key_line);
  if (!key || key->size() != 42) return bad_key("the key line does not hold 42 bytes");
  if (key->substr(0, 2) != "Ed") return bad_key("the key is not an Ed25519 key");
  // The comment shows the key id as a little-endian number.
  char hex[17];
  for (int i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>((*key)[2 + 7 - i]));
  if (comment_id != std::string(hex, 16)) return bad_key("the comment's key id does not match the key");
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

  auto version = parse_semantic_version(kAppVersion);
  if (!version) return fail(version.error());
  c.package = {std::string(kProductName), *version, "", std::string(kPackageDescription), std::string(kPackageName)};

  c.default_icon.rgba = embedded::blob("mossgrove-16.rgba");
  if (c.default_icon.rgba.size() != 16u * 16u * 4u) return fail("The default window icon is missing");

  c.manifests = permission_manifests();
  c.permissions = &resolved_permissions();
  return c;
}

}  // namespace mossgrove
