#pragma once

// Minisign public keys and signatures, checked with OpenSSL's Ed25519.
//
// A signature file has four lines: an untrusted comment, the base64 of the
// algorithm ("Ed" signs the data itself, "ED" signs its BLAKE2b-512 hash),
// the signer's key id and the 64-byte signature, then a trusted comment and
// the base64 of a second signature over the first one followed by the trusted
// comment, so the comment cannot be edited either.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mossgrove {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the base64 text of its key file (152
// characters: the "untrusted comment:" line and the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks that `signature_file` (the text of a .minisig file) signs `data` with
// `key` and gives its trusted comment (the text after "trusted comment: ");
// the error text says what did not match.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_file);

// Strict base64 (standard alphabet, padding required, no white space).
Result<std::string> decode_base64(std::string_view text);

}  // namespace mossgrove
