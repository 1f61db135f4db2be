// Signatures in the format of the minisign tool, checked with Ed25519 and BLAKE2b-512 through
// OpenSSL: the public-key file (an untrusted comment line, then the key line), the signature file
// (untrusted comment, signature line, trusted comment, global signature), the prehashed "ED" form
// (over BLAKE2b-512 of the data) and the legacy "Ed" form (over the data itself). A signature
// verifies only when its key id is the key's, the data's signature holds and the global signature
// over signature and trusted comment holds, so an edited trusted comment fails too.
//
// The updater verifies each downloaded archive with the key of the application configuration.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ordovane::framework::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; "Ed" is the legacy form
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key file's text, or that text encoded whole in base64 (how the configuration carries it).
Result<PublicKey> parse_public_key(std::string_view text);
// The signature file's text, or that text encoded whole in base64 (how the manifest carries it).
Result<Signature> parse_signature(std::string_view text);

// How a key id is shown: sixteen upper-case hex digits, the id read as a little-endian number.
std::string key_id_text(const std::array<uint8_t, 8>& key_id);

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace ordovane::framework::minisign
