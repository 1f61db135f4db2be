// Update signatures and the signing key as the configuration and the manifest carry them (the file's
// text or its base64): parsing never reads past what it was given, and a parsed signature is checked
// against the real key without crashing; nothing but the real signature of the data verifies.
#include "common/base64.h"
#include "framework/core/minisign.h"
#include "fuzz.h"

using namespace ordovane;
namespace minisign = ordovane::framework::minisign;

namespace {

// A throw-away key pair's public half (its secret half was never kept) and its signatures of
// kMessage, prehashed and legacy; the seeds hold the same signature files.
constexpr std::string_view kKey =
    "untrusted comment: minisign public key D610527E685E5AE5\nRWTlWl5oflIQ1mgWFQWiCha67mBVG7Z1znaFzHy53bLysrSus4i9WHYp\n";
constexpr std::string_view kMessage = "update archive";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTlWl5oflIQ1iGxOvcGYledBLl44cfb10Gd2nY3xsOyu2nxUQWqWzVcf5H5avxJuafzhriyYiJl1SiX+CVsla9YM5kDa2ERMA4=\n"
    "trusted comment: timestamp:1 file:data\n"
    "XnaQ5/RESLzfdpc+0wtJNK9CdtRi/DExl8RrYMoJjYMfLm22tgg24ObURxgX4LjMyHJFBRUvpbCKwzWs8K5pDg==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTlWl5oflIQ1jY1bHeU0lnMLNvQXgzALpwg3QkhYpLbmE9aJCcSI+1iSBdXDj6Ifphyljz6+9tltPpT1soNmtJi7TfvJQLUTgQ=\n"
    "trusted comment: timestamp:1797668258\tfile:data\n"
    "gLkNaJpRzvsZsX6+f7YGbu0eGDIL3Mb/nChvesStloGJcnr95uizrI7zTXRcfNto1JCOXGElMs9Gnrn/b1IjAA==\n";

bool same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  static const minisign::PublicKey real = *minisign::parse_public_key(kKey);
  static const minisign::Signature prehashed = *minisign::parse_signature(kPrehashed);
  static const minisign::Signature legacy = *minisign::parse_signature(kLegacy);
  static const bool checked = [] {
    FUZZ_CHECK(minisign::verify(real, prehashed, kMessage).has_value());
    FUZZ_CHECK(minisign::verify(real, legacy, kMessage).has_value());
    return true;
  }();
  (void)checked;

  if (auto key = minisign::parse_public_key(text)) {
    FUZZ_CHECK(minisign::key_id_text(key->key_id).size() == 16);
  }
  if (auto signature = minisign::parse_signature(text)) {
    FUZZ_CHECK(minisign::key_id_text(signature->key_id).size() == 16);
    if (minisign::verify(real, *signature, kMessage)) FUZZ_CHECK(same(*signature, prehashed) || same(*signature, legacy));
    (void)minisign::verify(real, *signature, text);
    // Base64 of the whole file is the manifest's form of the same signature.
    if (!text.starts_with("untrusted comment: ")) return 0;
    auto wrapped = minisign::parse_signature(base64::encode(text));
    FUZZ_CHECK(wrapped.has_value());
    FUZZ_CHECK(wrapped->signature == signature->signature && wrapped->trusted_comment == signature->trusted_comment);
  }
  return 0;
}
