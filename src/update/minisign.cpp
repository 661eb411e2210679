/*
 * Checks a package against a minisign signature file with OpenSSL's Ed25519. The base64 text of a
 * public key file is first parsed into a key id and key, which the verifier then takes along with
 * the package bytes and the signature file's text. It tests layout, algorithm and key id before
 * any cryptography, then the signature of the package, then a second signature that ties the
 * trusted comment to the first. The trusted comment is returned only when both hold; every failure
 * comes back as a message, and no state is kept between calls.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"

namespace mossgrove {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a text, each without its "\n" (and a "\r" before it, for
// files that went through a Windows editor); a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, so the text must outlive them. "a\r\nb\n" gives "a" and
  // "b", while an empty line in the middle is kept and counts towards the line totals the parsers
  // check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires that and takes the
  // message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative value, so only an exact 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  // The result is the 64 raw bytes, not hexadecimal text, since these bytes are themselves the
  // signed message.
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != out.size()) {
    return fail("BLAKE2b-512 is not available");
  }
  return out;
}

}  // namespace

// Each four characters make 24 bits and so three bytes, less one per "=". "TWE=" has the digits
// 19, 22, 4 and a padding 0, which gives 0x4D6100; the last byte is dropped and "Ma" remains.
// Empty text decodes to an empty string.
Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("not base64: the length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is accepted only in the last two places of the final group; anywhere else "=" goes
      // on to the digit test below.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // The padding test rejects a digit after "=", as in "TW=E".
      if (pad > 0 || (v[j] = base64_digit(c)) < 0) return fail("not base64: unexpected character");
    }
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // n has at most 24 bits, so this shift leaves a single byte without a mask.
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Stored little-endian; minisign prints the number.
  std::string out;
  // Walks from the last byte to the first: the bytes 01 to 08 print as "0807060504030201". Leading
  // zeros are kept, so the text is always 16 digits.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  const auto bad = [](std::string_view why) { return fail(fmt::format("The update public key is not valid: {}", why)); };
  // minisign prints the key id without leading zeros, so a key file is 111 to
  // 113 bytes and its base64 text 148 or 152 characters; the structure below
  // is what decides.
  if (file_base64.size() < 148 || file_base64.size() > 152) {
    return bad("it must be the base64 text (148 to 152 characters) of a minisign public key file");
  }
  // There are two layers of base64: this one wraps the whole key file, and the key line inside is
  // encoded again.
  auto file = decode_base64(file_base64);
  if (!file) return bad(file.error());
  auto lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return bad("it does not hold a comment line and a key line");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return bad(raw.error());
  // The 42 bytes are the 2-byte algorithm, the 8-byte key id and the 32-byte key. Checking the
  // size first keeps the copies below within bounds.
  if (raw->size() != 42 || !raw->starts_with("Ed")) return bad("the key line is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_file) {
  auto lines = split_lines(signature_file);
  // The four lines are the untrusted comment, the package signature, the trusted comment and the
  // signature that covers it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("The update signature is not a minisign signature");
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The first signature is 2 + 8 + 64 = 74 bytes, with algorithm and key id in front; the second
  // is the bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail("The update signature is not a minisign signature");
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // "Ed" signs the package bytes themselves and "ED" signs their BLAKE2b-512 hash.
  if (algorithm != "Ed" && algorithm != "ED") return fail("The update signature uses an unknown algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(sig->begin() + 2, 8, key_id.begin());
  // Compared before verifying so that a different key is reported by its id instead of as a
  // mismatch.
  if (key_id != key.key_id) {
    return fail(fmt::format("The update is signed with key {}, not with the update key {}",
                            minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));
  }
  const std::string_view signature = std::string_view(*sig).substr(10);

  // Declared outside the branch because the view passed to the check below points into it.
  std::string prehashed;
  if (algorithm == "ED") {
    auto hash = blake2b512(data);
    if (!hash) return fail(hash.error());
    prehashed = std::move(*hash);
  }
  if (!ed25519_verify(key, algorithm == "ED" ? std::string_view(prehashed) : data, signature)) {
    return fail("The update signature does not match the downloaded package");
  }
  // The second signature covers the 64 signature bytes followed by the comment without its prefix
  // or line ending. It is checked unhashed for both algorithms.
  std::string signed_comment(signature);
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verify(key, signed_comment, *global)) {
    return fail("The trusted comment of the update signature has been altered");
  }
  return std::string(lines[2].substr(kTrustedPrefix.size()));
}

}  // namespace mossgrove
