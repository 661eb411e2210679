/*
 * Turns an encryption password into a salted Argon2 string and later tests a typed password
 * against it. The stored text is first cut into its fields, then the password is hashed again
 * under the settings those fields give, and the two outputs are compared. Parsing refuses
 * malformed text before Argon2 runs, and the checking step decides which algorithms, versions and
 * parameters it accepts. No state is kept between calls.
 */
#include "engine/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/encryption.h"
#include "store/logging.h"
#include "support/text.h"

namespace mossgrove {

namespace {

constexpr std::string_view kModule = "encryption";
constexpr const char* kHashingBroken = "Password hashing should not fail with valid params";

// A stored hash split into its fields.
struct PhcString {
  std::string id;
  // None when the text has no "v=" field; the check then picks the version.
  std::optional<std::uint32_t> version;
  // Keys and values as text, in their original order; the check converts the values to numbers.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
  bool has_hash = false;
};

// Empty pieces are kept, so "a$$b" gives three and an empty text gives one. The result is
// therefore never empty, and parse_phc can read the first field without a size check. The views
// point into the given text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

bool is_ident(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The PHC format's Base64: standard alphabet, no padding.
std::optional<std::vector<unsigned char>> b64_decode(std::string_view s) {
  // A lone last character carries 6 bits, too few for a byte, so no valid text has this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64_digit(c);
    if (v < 0) return std::nullopt;
    // Older bits simply fall off the top of the accumulator; at most 14 are waiting at any time.
    // 22 characters give 132 bits, thus 16 bytes, and the 4 bits left over are ignored.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  // A number has one spelling only: "0" passes, "019" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses values above 32 bits and trailing text such as "3x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The version and parameter fields are optional and are recognised by their form. Salt and hash
// then follow by position, so the order is fixed. A field is consumed only when the index moves
// past it.
Result<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return fail("password hash string must begin with '$'");
  auto fields = split(text.substr(1), '$');
  PhcString phc;
  std::size_t i = 0;
  if (!is_ident(fields[i])) return fail("invalid algorithm identifier");
  phc.id = std::string(fields[i++]);
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_u32(fields[i].substr(2));
    if (!v) return fail("invalid version");
    phc.version = *v;
    ++i;
  }
  // Unpadded Base64 holds no "=", which tells a parameter list from a salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto pair : split(fields[i], ',')) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return fail("parameter without a value");
      std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (!is_ident(key) || value.empty()) return fail("invalid parameter");
      // Without this test a repeated key would let the later value win in the check.
      for (const auto& [k, v] : phc.params)
        if (k == key) return fail("duplicate parameter");
      phc.params.emplace_back(std::string(key), std::string(value));
    }
    ++i;
  }
  if (i < fields.size()) {
    auto salt = b64_decode(fields[i]);
    // The limits count encoded characters: 4 to 64 of them are 3 to 48 bytes.
    if (fields[i].size() < 4 || fields[i].size() > 64 || !salt) return fail("invalid salt");
    phc.salt = std::move(*salt);
    ++i;
  }
  if (i < fields.size()) {
    auto hash = b64_decode(fields[i]);
    if (!hash || hash->empty()) return fail("invalid hash output");
    phc.hash = std::move(*hash);
    phc.has_hash = true;
    ++i;
  }
  // A trailing "$" after the hash also ends here, since it adds an empty field.
  if (i < fields.size()) return fail("too many fields");
  return phc;
}

}  // namespace

Result<std::string> hash_encryption_password(std::string_view password) {
  Salt salt;
  // Without random bytes there is no usable salt, so hashing stops here.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail(kHashingBroken);
  constexpr auto& F = EncryptedFileFormat::kArgonPasses;
  std::string encoded(argon2_encodedlen(F, EncryptedFileFormat::kArgonMemoryKib, EncryptedFileFormat::kArgonLanes,
                                        salt.size(), EncryptedFileFormat::kKeySize, Argon2_id),
                      '\0');
  int rc = argon2id_hash_encoded(F, EncryptedFileFormat::kArgonMemoryKib, EncryptedFileFormat::kArgonLanes,
                                 password.data(), password.size(), salt.data(), salt.size(),
                                 EncryptedFileFormat::kKeySize, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(kHashingBroken);
  // The buffer has room for the C string's terminating NUL, which must not become part of the
  // stored text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool check_encryption_password(std::string_view password, std::string_view stored_hash) {
  auto phc = parse_phc(stored_hash);
  if (!phc) {
    log_error(kModule, "Failed to parse password hash: " + phc.error());
    return false;
  }
  argon2_type type;
  if (phc->id == "argon2id") type = Argon2_id;
  else if (phc->id == "argon2i") type = Argon2_i;
  else if (phc->id == "argon2d") type = Argon2_d;
  else return false;
  std::uint32_t version = phc->version.value_or(ARGON2_VERSION_13);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;
  // The format's own values stand in for any parameter the string omits.
  std::uint32_t m = EncryptedFileFormat::kArgonMemoryKib, t = EncryptedFileFormat::kArgonPasses,
                p = EncryptedFileFormat::kArgonLanes;
  for (const auto& [key, value] : phc->params) {
    auto v = parse_u32(value);
    if (!v) return false;
    if (key == "m") m = *v;
    else if (key == "t") t = *v;
    else if (key == "p") p = *v;
    else return false;
  }
  if (!phc->has_hash || phc->salt.empty()) return false;

  // Argon2 mixes the output length into its result, so the stored length must be used exactly; a
  // longer hash cut short would not match.
  std::vector<unsigned char> computed(phc->hash.size());
  // The context takes a pointer to writable bytes, so it gets a private copy that can be wiped
  // afterwards.
  std::string pwd(password);
  // Fields not set below stay zero: no secret, no associated data, and the library's default
  // memory allocation.
  argon2_context ctx{};
  ctx.out = computed.data();
  ctx.outlen = static_cast<std::uint32_t>(computed.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = phc->salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // Lanes change the result; threads only change how it is computed.
  ctx.threads = p;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, type);
  // Runs before the result is looked at, so the copy is wiped on failure too.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return false;
  return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

}  // namespace mossgrove
