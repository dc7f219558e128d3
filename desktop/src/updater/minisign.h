#pragma once

// Minisign public keys and signatures (Ed25519 over the file, or over its BLAKE2b-512 hash in the
// prehashed form), and their check with OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop::updater {

struct PublicKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // algorithm "ED": the file's BLAKE2b-512 hash was signed
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};  // over `signature` and the trusted comment
};

// A public-key file: an "untrusted comment:" line and the Base64 of "Ed", key id, key.
base::Result<PublicKey> parse_public_key(std::string_view file);
// The key as the configuration holds it: the Base64 of the key file.
base::Result<PublicKey> parse_public_key_setting(std::string_view base64);
// A signature file: untrusted comment, signature line, "trusted comment:" line, global signature.
base::Result<Signature> parse_signature(std::string_view file);

// The key ids, the signature of the data and the signature of the trusted comment must all hold.
base::Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data);

// The key id as minisign prints it: upper-case hexadecimal, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace desktop::updater
