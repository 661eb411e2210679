#pragma once

// A loopback HTTPS release server for update tests, driven by
// update_server.py beside this file: a self-signed certificate made with
// openssl, packages signed by the minisign command, the served folder written
// by the test. While the object lives, MOSSGROVE_UPDATE_URL,
// MOSSGROVE_UPDATE_PUBKEY and MOSSGROVE_UPDATE_CA_FILE point the updater at it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"

namespace mossgrove::testing {

// Runs a program with arguments (no shell); its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  std::string manifest_url() const { return url("manifest.json"); }
  const std::string& public_key() const { return public_key_; }
  std::string ca_file() const { return (dir_ / "tls/cert.pem").string(); }
  std::filesystem::path www() const { return dir_.path() / "www"; }

  struct Release {
    std::string version;
    std::optional<std::string> notes = std::nullopt;
    std::optional<std::filesystem::path> package = std::nullopt;  // default: a small stand-in
    bool legacy = false;                           // sign the data itself, not its hash
    bool chunked = false;                          // serve without a Content-Length
    // The version the signature's trusted comment names; default: `version`.
    std::optional<std::string> signed_version = std::nullopt;
    // "plain", "trickle" or "gated" (see update_server.py).
    std::string served = "plain";
  };
  // Puts a signed package on the server and a manifest offering it.
  void publish(const Release& release);

  // The served manifest, as JSON; write_manifest replaces it.
  nlohmann::json manifest() const;
  void write_manifest(const nlohmann::json& manifest);

  // The .minisig text of a file, signed with the server's key or the key
  // pair at `key_stem` (+ ".key").
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::optional<std::filesystem::path>& key_stem = std::nullopt) const;
  // A fresh key pair in the server's folder; gives its stem.
  std::filesystem::path make_key(std::string_view name) const;
  // The public key of the pair at `key_stem` in the build setting's form.
  static std::string public_key_of(const std::filesystem::path& key_stem);

  static std::filesystem::path script();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string base_url_;
  std::string public_key_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace mossgrove::testing
