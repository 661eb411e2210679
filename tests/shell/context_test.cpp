/*
 * Covers which pairs of update address and key pass validation, and the fixed settings in the
 * built context. Key files are put together from raw bytes by the helpers below, so a test can
 * spoil one part, such as the tag or the key id, and leave the rest valid. The settings are
 * compared with literal values, so changing one means changing it here too.
 */
#include "shell/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <tuple>

namespace mossgrove {
namespace {

// Base64 writes 4 characters for each 3 bytes begun. The extra byte takes the NUL that
// EVP_EncodeBlock adds, and the resize cuts it off again.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A minisign public key is a 2-byte algorithm tag, an 8-byte key id and 32 key bytes: 42 bytes, or
// 56 characters of base64.
std::string key_bytes(const std::string& tag, const std::string& id_le) {
  return tag + id_le + std::string(32, '\x5a');
}

// A key file as minisign writes it, with the key id shown in the comment.
std::string key_file(const std::string& comment_id, const std::string& key_line) {
  // The key line is base64 already, so the key itself ends up encoded twice.
  return b64("untrusted comment: minisign public key " + comment_id + "\n" + key_line + "\n");
}

// Lowest byte first: read backwards it is C71E84D5899C9797, the id in the comment of the key file.
const std::string kIdLe = "\x97\x97\x9c\x89\xd5\x84\x1e\xc7";

TEST(UpdaterSettings, AcceptsAMinisignKeyAndAnHttpsEndpoint) {
  const std::string good = key_file("C71E84D5899C9797", b64(key_bytes("Ed", kIdLe)));
  // The text holds 39 characters before the id, 16 id digits, 56 of key and two line breaks: 113
  // bytes, which encode to 152.
  ASSERT_EQ(good.size(), 152u);
  EXPECT_TRUE(validate_updater_settings({"https://updates.example/latest.json", good}));
  // A build without updates.
  EXPECT_TRUE(validate_updater_settings({"", ""}));
  // minisign prints a key id with leading zero digits as a shorter number,
  // which makes the key file one or two bytes shorter.
  for (const auto& [comment_id, id_le] :
       {std::pair<std::string, std::string>{"71E84D5899C9797", "\x97\x97\x9c\x89\xd5\x84\x1e\x07"},
        {"1E84D5899C9797", std::string("\x97\x97\x9c\x89\xd5\x84\x1e\x00", 8)}}) {
    // With 15 digits the text is 112 bytes and still encodes to 152 characters; with 14 it is 111
    // bytes and gives 148, the shortest length accepted. The second id ends in a zero byte, so its
    // string is built with an explicit length.
    const std::string shorter = key_file(comment_id, b64(key_bytes("Ed", id_le)));
    EXPECT_TRUE(validate_updater_settings({"https://updates.example/latest.json", shorter}))
        << comment_id << " " << shorter.size();
  }

  struct Case {
    std::string endpoint, key, why;
  };
  // Each row names part of the expected message, which shows that the intended check refused it.
  // The 152 exclamation marks have a valid length and fail only at decoding, and the id in lower
  // case shows that case counts. An address without a key, or a key without an address, is
  // refused, although both empty are accepted.
  const std::vector<Case> bad = {
      {"http://updates.example/latest.json", good, "https address"},
      {"https://", good, "https address"},
      {"https://updates.example/a b", good, "https address"},
      {"https://updates.example/latest.json", good.substr(0, 140), "148 to 152"},
      {"https://updates.example/latest.json", key_file("C71E84D5899C9798", b64(key_bytes("Ed", kIdLe))), "does not name its key id"},
      {"https://updates.example/latest.json", key_file("C71E84D5899C9797", b64(key_bytes("EX", kIdLe))), "Ed25519"},
      {"https://updates.example/latest.json", key_file("c71e84d5899c9797", b64(key_bytes("Ed", kIdLe))), "does not name its key id"},
      {"https://updates.example/latest.json", std::string(152, '!'), "not valid"},
      {"", good, "https address"},
      {"https://updates.example/latest.json", "", "148 to 152"},
  };
  for (const auto& c : bad) {
    auto r = validate_updater_settings({c.endpoint, c.key});
    ASSERT_FALSE(r) << c.endpoint << " " << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

TEST(Context, HoldsTheProgramsFixedSettings) {
  auto c = build_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "MossGrove");
  // The version is spelled out here and again as three numbers below; both change with the project
  // version.
  EXPECT_EQ(c->version, "1.0.1");
  EXPECT_EQ(c->identifier, "com.mossgrove.desktop");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "MossGrove");
  EXPECT_EQ(c->window.start_page, "index.html");
  EXPECT_EQ(std::make_pair(c->window.width, c->window.height), std::make_pair(900.0, 720.0));
  EXPECT_EQ(std::make_pair(c->window.min_width, c->window.min_height), std::make_pair(700.0, 500.0));
  EXPECT_TRUE(c->window.centered && c->window.dark_theme && c->window.visible);
  EXPECT_FALSE(c->window.zoom_hotkeys);
  EXPECT_EQ(std::make_tuple(c->package.version.major, c->package.version.minor, c->package.version.patch),
            std::make_tuple(1u, 0u, 1u));
  EXPECT_TRUE(c->package.version.pre_release.empty());
  EXPECT_EQ(c->package.package_name, "mossgrove");
  EXPECT_EQ(c->package.description.size(), 60u);
  EXPECT_TRUE(c->package.description.starts_with("MossGrove - "));
  // At four bytes a pixel this is 256 pixels, as in a 16 by 16 icon.
  EXPECT_EQ(c->default_icon.rgba.size(), 1024u);
  // The tests' build is given no update address.
  EXPECT_EQ(c->updater.endpoint, "");
  EXPECT_EQ(c->updater.public_key, "");
  // Exact counts, here and for the permissions below: adding or dropping one fails the test until
  // the number is updated.
  EXPECT_EQ(c->manifests.size(), 14u);
  ASSERT_NE(c->permissions, nullptr);
  EXPECT_EQ(c->permissions->allowed.size(), 112u);
}

}  // namespace
}  // namespace mossgrove
