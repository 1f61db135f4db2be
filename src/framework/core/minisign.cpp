#include "framework/core/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace ordovane::framework::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split on "\n", each without a trailing "\r"; one final empty line (a trailing line feed)
// is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The configuration and the manifest carry the whole file base64-encoded; a file's own text
// starts with its comment line, which is never valid base64 (it holds blanks).
std::string file_text(std::string_view text) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64::decode(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), N, out.begin());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& key, const uint8_t* sig, const uint8_t* data, size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, data, size) == 1;
}

std::optional<std::array<uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<uint8_t, 64> out{};
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& key_id) {
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  const auto l = lines(file);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) {
    return fail("public key: expected an untrusted comment line and a key line");
  }
  auto raw = base64::decode(l[1]);
  if (!raw || raw->size() != 42) return fail("public key: the key line is not a base64 Ed25519 key");
  if (raw->substr(0, 2) != "Ed") return fail("public key: unsupported signature algorithm");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const std::string file = file_text(text);
  const auto l = lines(file);
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) {
    return fail("signature: expected four lines (untrusted comment, signature, trusted comment, global signature)");
  }
  auto raw = base64::decode(l[1]);
  if (!raw || raw->size() != 74) return fail("signature: the signature line is not a base64 Ed25519 signature");
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return fail("signature: unsupported signature algorithm");
  }
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = base64::decode(l[3]);
  if (!global || global->size() != 64) return fail("signature: the global signature is not a base64 Ed25519 signature");
  copy_to(sig.global_signature, *global);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (sig.key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {}, not with the trusted key {}", key_id_text(sig.key_id),
                            key_id_text(key.key_id)));
  }
  bool ok = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail("BLAKE2b-512 is not available");
    ok = ed25519_verify(key, sig.signature.data(), digest->data(), digest->size());
  } else {
    ok = ed25519_verify(key, sig.signature.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  if (!ok) return fail("the signature does not match the data");

  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_comment.data()),
                      signed_comment.size())) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace ordovane::framework::minisign
