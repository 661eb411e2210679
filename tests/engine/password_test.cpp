/*
 * Checks the password hashing against the argon2 command in both directions. A hash made by the
 * engine must come out again when the command gets the same password, salt and parameters, and
 * texts printed by the command must pass the engine's check. For this, a helper runs the command
 * with the password on its stdin, and another turns the salt in a stored text back into raw bytes.
 * The last two tests need no command: they cover fresh salts, the empty password and stored texts
 * that cannot match.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/password.h"

using namespace mossgrove;

namespace {

// Runs a program without a shell, feeding `input` on stdin; gives its stdout.
std::string run(std::vector<std::string> argv, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // A child that kept this write end would itself hold its stdin open and never see the end of
    // the input.
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when the program cannot be started. `_exit` ends the child without running the test
    // process's exit handlers; the caller then gets an empty string.
    _exit(127);
  }
  close(in_pipe[0]);
  // The read loop below ends once no writer is left, so the parent's own copy has to go first.
  close(out_pipe[1]);
  (void)!write(in_pipe[1], input.data(), input.size());
  // Closing marks the end of the password, which the command reads up to the end of its input.
  close(in_pipe[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Takes unpadded Base64 made of alphabet characters alone. Each character adds 6 bits, and a byte
// leaves as soon as 8 are there: "c2" gives 28 and 54, so 12 bits holding 1846, and 1846 >> 4 is
// 115, 's'. Bits left at the end are dropped.
std::string b64_decode(const std::string& s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

TEST(PasswordHash, TheArgon2CommandReproducesAHash) {
  const std::string password = "pässwörd with spaces";
  // The command takes the salt as an argument, which cannot hold a zero byte;
  // hash until a salt without one comes up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto hash = hash_encryption_password(password);
    ASSERT_TRUE(hash) << hash.error();
    const std::string prefix = "$argon2id$v=19$m=65536,t=3,p=1$";
    ASSERT_EQ(hash->substr(0, prefix.size()), prefix);
    std::string rest = hash->substr(prefix.size());
    auto dollar = rest.find('$');
    // Without padding, 16 salt bytes take 22 characters and 32 hash bytes take 43.
    ASSERT_EQ(dollar, 22u);
    EXPECT_EQ(rest.size() - dollar - 1, 43u);
    std::string salt = b64_decode(rest.substr(0, dollar));
    ASSERT_EQ(salt.size(), 16u);
    if (salt.find('\0') != std::string::npos) continue;
    // The command takes -m as a power of two, so 16 stands for the m=65536 of the prefix.
    EXPECT_EQ(run({"argon2", salt, "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-e"}, password), *hash);
    return;
  }
  // About one salt in sixteen holds a zero byte, so twenty in a row do not happen by chance.
  FAIL() << "no salt without a zero byte in 20 tries";
}

// The cases differ in variant, passes, memory, lanes, hash length and, in the last, version, so a
// check that used the engine's own settings instead of those in the text would fail.
TEST(PasswordHash, ChecksTextsMadeByTheArgon2CommandWithTheirOwnParameters) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"argon2", "somesaltsomesalt", "-id", "-t", "2", "-m", "12", "-p", "2", "-l", "24", "-e"}},
      {{"argon2", "othersalt", "-i", "-t", "1", "-m", "10", "-p", "1", "-l", "32", "-e"}},
      {{"argon2", "0123456789abcdef", "-d", "-t", "3", "-m", "11", "-p", "3", "-l", "16", "-e", "-v", "10"}},
  };
  for (const auto& c : cases) {
    std::string stored = run(c.args, "secret");
    // Stops here if the command gave no hash, as when it is not installed, before the checks below
    // could blame the engine.
    ASSERT_EQ(stored.rfind("$argon2", 0), 0u) << stored;
    EXPECT_TRUE(check_encryption_password("secret", stored)) << stored;
    EXPECT_FALSE(check_encryption_password("Secret", stored)) << stored;
  }
}

TEST(PasswordHash, FreshSaltsAndTheEmptyPassword) {
  auto a = hash_encryption_password("same");
  auto b = hash_encryption_password("same");
  auto empty = hash_encryption_password("");
  ASSERT_TRUE(a && b && empty);
  // Equal passwords must still give different texts, as each hash draws its own salt.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(check_encryption_password("same", *a));
  EXPECT_TRUE(check_encryption_password("same", *b));
  EXPECT_FALSE(check_encryption_password("", *a));
  // The empty password is hashed like any other: it matches its own hash and no other password
  // does.
  EXPECT_TRUE(check_encryption_password("", *empty));
  EXPECT_FALSE(check_encryption_password("same", *empty));
}

// A text that cannot be parsed gives the same plain false as a well-formed one with the wrong
// hash.
TEST(PasswordHash, UnusableStoredTextsGiveFalse) {
  const char* texts[] = {
      "",
      "plain text",
      "$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA",      // no hash value
      "$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA$%%%",  // not Base64
      "$scrypt$ln=16,r=8,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaA",  // m below 8 per lane is fine, wrong hash
      "$argon2id$v=19$m=65536,t=3,p=1,x=5$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=7$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaA",
  };
  for (const char* t : texts) EXPECT_FALSE(check_encryption_password("secret", t)) << t;
}
