/*
 * Runs a Python script as a child process that serves a temporary folder over HTTPS, and calls the
 * same script or minisign for each release, signature and key pair. The constructor lets the
 * script prepare the folder, starts the server, waits for its port file and only then points the
 * environment at it. The destructor puts the environment back before it stops the child.
 */
#include "fakes/update_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

extern char** environ;

namespace mossgrove::testing {

namespace {

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow from `argv`, which must stay unchanged until the spawn call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 input bytes need 4 * 2
  // + 1 = 9. It returns 8, without the NUL, and the resize cuts the string to that.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string UpdateServer::public_key_of(const std::filesystem::path& key_stem) {
  // The whole .pub file is encoded, its comment line included, not just the key line.
  return base64_encode(read_file(key_stem.string() + ".pub"));
}

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and gives -1, as one that did not start does.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::filesystem::path UpdateServer::script() {
  return std::filesystem::path(MOSSGROVE_FAKES_DIR) / "update_server.py";
}

UpdateServer::UpdateServer() {
  if (run_program({"python3", script().string(), "init", dir_.path().string()}) != 0) {
    throw std::runtime_error("update_server.py init failed");
  }
  pid_ = spawn({"python3", script().string(), "serve", dir_.path().string()});
  if (pid_ < 0) throw std::runtime_error("update_server.py serve did not start");
  // A loaded machine can take many seconds to start python with TLS.
  const auto port_file = dir_ / "port";
  // Waits at most 1200 * 50 ms, so one minute. If the file never appears, read_file gives an empty
  // string and the check below throws.
  for (int i = 0; i < 1200 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string port = read_file(port_file);
  if (port.empty()) throw std::runtime_error("update_server.py serve did not listen");
  base_url_ = "https://127.0.0.1:" + port + "/";
  public_key_ = public_key_of(dir_ / "minisign");
  // Gives manifest() something to parse before the first publish().
  write_manifest({{"version", "1.0.1"}, {"platforms", nlohmann::json::object()}});

  const std::map<std::string, std::string> settings = {
      {"MOSSGROVE_UPDATE_URL", manifest_url()},
      {"MOSSGROVE_UPDATE_PUBKEY", public_key_},
      {"MOSSGROVE_UPDATE_CA_FILE", ca_file()},
  };
  for (const auto& [name, value] : settings) {
    const char* old = std::getenv(name.c_str());
    // An empty optional records that the variable was unset, so the destructor removes it instead
    // of leaving an empty value.
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
}

UpdateServer::~UpdateServer() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // kill with -1 would signal every process it may reach, so the check matters. Waiting here also
  // means the server has ended before `dir_` is destroyed and its folder removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void UpdateServer::publish(const Release& release) {
  std::vector<std::string> argv = {"python3", script().string(), "publish", dir_.path().string(),
                                   "--version", release.version};
  if (release.notes) argv.insert(argv.end(), {"--notes", *release.notes});
  if (release.package) argv.insert(argv.end(), {"--package", release.package->string()});
  if (release.legacy) argv.push_back("--legacy");
  if (release.chunked) argv.push_back("--chunked");
  if (release.signed_version) argv.insert(argv.end(), {"--signed-version", *release.signed_version});
  // Options at their defaults are left out: version 1.2.0 with only `chunked` set adds just
  // `--version 1.2.0 --chunked`.
  if (release.served != "plain") argv.insert(argv.end(), {"--served", release.served});
  if (run_program(argv) != 0) throw std::runtime_error("update_server.py publish failed");
}

nlohmann::json UpdateServer::manifest() const { return nlohmann::json::parse(read_file(www() / "manifest.json")); }

void UpdateServer::write_manifest(const nlohmann::json& manifest) {
  write_file(www() / ".manifest.json", manifest.dump());
  // Renaming within one folder swaps the manifest in one step, so a request during the update
  // never reads a half-written one.
  std::filesystem::rename(www() / ".manifest.json", www() / "manifest.json");
}

std::string UpdateServer::sign(const std::filesystem::path& file, bool legacy,
                               const std::optional<std::filesystem::path>& key_stem) const {
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", (key_stem ? *key_stem : dir_ / "minisign").string() + ".key",
                                   "-m", file.string(), "-x", sig};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::filesystem::path UpdateServer::make_key(std::string_view name) const {
  const auto stem = dir_ / name;
  // -W makes a key without a password, so sign() can run unattended; -f replaces an existing pair
  // of that name.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", stem.string() + ".pub", "-s", stem.string() + ".key"}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return stem;
}

}  // namespace mossgrove::testing
