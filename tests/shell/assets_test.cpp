/*
 * Compares the page files built into the program with their sources in the ui folder, and
 * recomputes the script hashes with SHA-256 instead of taking them from the code under test. The
 * module list is read from that folder, so a new script is covered without an edit here. Its
 * sorted order matters, because hashes are compared as ordered lists. The last two tests pin where
 * hashes land in a policy text and the order of the injected scripts.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell/embedded.h"

namespace mossgrove {
namespace {

// Two steps up from the test data, then into ui: /r/a/b gives /r/ui. A trailing slash in the macro
// would use up one of the steps.
const std::filesystem::path kUi = std::filesystem::path(MOSSGROVE_TEST_DATA).parent_path().parent_path() / "ui";

// Binary mode keeps carriage returns, which the byte comparison needs. A file that cannot be
// opened reads as empty text.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every module of the page, in name order: "/main.js", ...
std::vector<std::string> page_modules() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(kUi))
    if (e.path().extension() == ".js") out.push_back("/" + e.path().filename().string());
  // A directory is listed in no fixed order, so without the sort the hash lists could differ by
  // order alone.
  std::sort(out.begin(), out.end());
  return out;
}

// The 32 digest bytes become 44 base64 characters; EVP_EncodeBlock also writes a NUL but does not
// count it in n.
std::string hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(Assets, EachPageFileUnpacksToTheFileOnDisk) {
  std::vector<std::string> keys = page_modules();
  ASSERT_GT(keys.size(), 1u);
  keys.insert(keys.end(), {"/index.html", "/styles.css"});
  for (const auto& key : keys) {
    auto bytes = asset_bytes(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read(kUi / key.substr(1))) << key;
  }
  EXPECT_FALSE(asset_bytes("/package.json"));
  EXPECT_FALSE(asset_bytes("/missing.js"));
  EXPECT_FALSE(asset_bytes("index.html"));
  EXPECT_FALSE(asset_bytes("/INDEX.html"));
  // Stored compressed.
  std::size_t packed = 0, unpacked = 0;
  // Only the totals are compared, since a very small file may grow when compressed.
  for (const auto& f : embedded::files()) {
    packed += f.compressed.size();
    unpacked += f.size;
  }
  EXPECT_LT(packed, unpacked);
}

TEST(Assets, ScriptHashesMatchTheFilesWithoutCarriageReturns) {
  std::vector<std::string> script_hashes;
  for (const auto& key : page_modules()) {
    std::string no_cr;
    for (char c : read(kUi / key.substr(1)))
      if (c != '\r') no_cr += c;
    script_hashes.push_back(hash(no_cr));
  }
  // The inline scripts of the page, recomputed here.
  const std::string html = read(kUi / "index.html");
  std::vector<std::string> expected_index = script_hashes;
  // [\s\S] also matches line breaks, which a dot would not, and the lazy *? ends each body at the
  // first closing tag.
  std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    // A script with src= is a file of its own, so only inline bodies add a hash, after those of
    // the modules.
    if ((*it)[1].str().find("src=") == std::string::npos) expected_index.push_back(hash((*it)[2].str()));
  }
  EXPECT_GT(expected_index.size(), script_hashes.size()) << "the page has an inline script";
  EXPECT_EQ(policy_hashes("/index.html"), expected_index);
  EXPECT_EQ(policy_hashes("/main.js"), script_hashes);
  EXPECT_EQ(policy_hashes("/styles.css"), script_hashes);
  // 'sha256- with its opening quote is 8 characters, then 44 of base64 and the closing quote: 53.
  for (const auto& h : expected_index) EXPECT_EQ(h.size(), 8u + 44u + 1u);
}

TEST(Assets, HashesGoIntoScriptSrcOnly) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 132u);
  // Hashes are appended to an existing script-src, or a new one is added at the end. The third
  // case shows that script-src-elem is not mistaken for it and that an empty last directive is
  // dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kContentSecurityPolicy),
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; "
       "connect-src ipc: http://ipc.localhost; img-src 'self' data:"},
      {"default-src 'self'", "default-src 'self'; script-src 'sha256-A' 'sha256-B'"},
      {"script-src-elem 'self';script-src 'none' ;", "script-src-elem 'self'; script-src 'none' 'sha256-A' 'sha256-B'"},
  };
  for (const auto& [policy, expected] : cases)
    EXPECT_EQ(policy_with_script_hashes(policy, {"'sha256-A'", "'sha256-B'"}), expected) << policy;
  EXPECT_EQ(content_security_policy_for("/index.html"),
            policy_with_script_hashes(kContentSecurityPolicy, policy_hashes("/index.html")));
}

TEST(Assets, FivePageScriptsStartWithTheBridge) {
  const auto& scripts = injected_page_scripts();
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_NE(scripts[0].find("__MOSSGROVE__"), std::string_view::npos);
  EXPECT_NE(scripts[1].find("plugin:autostart|is_enabled"), std::string_view::npos);
  EXPECT_NE(scripts[2].find("plugin:dialog|open"), std::string_view::npos);
  EXPECT_NE(scripts[3].find("plugin:notification|notify"), std::string_view::npos);
  EXPECT_NE(scripts[4].find("plugin:updater|check"), std::string_view::npos);
}

}  // namespace
}  // namespace mossgrove
