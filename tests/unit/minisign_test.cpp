#include "framework/core/minisign.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "fakes/fake_update_host.h"
#include "test_support.h"

namespace ordovane {
namespace {

namespace minisign = framework::minisign;
using testing::TempDir;

struct Signed {
  TempDir dir;
  fakes::SigningKey key;
  fakes::SigningKey other;

  Signed() {
    auto k = fakes::make_signing_key(dir.path(), "release");
    auto o = fakes::make_signing_key(dir.path(), "other");
    if (!k || !o) throw std::runtime_error(!k ? k.error() : o.error());
    key = *k;
    other = *o;
  }
  std::string sign(std::string_view data, bool legacy = false, const fakes::SigningKey* with = nullptr) {
    auto s = fakes::sign(with ? *with : key, data, dir.path(), legacy);
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }
};

TEST(Minisign, VerifiesWhatTheToolSignedInBothFormsAndInBothEncodings) {
  Signed s;
  const std::string data = "archive bytes \0 with a zero" + std::string(100000, 'x');
  auto key = minisign::parse_public_key(s.key.public_text);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(minisign::parse_public_key(base64::encode(s.key.public_text))->key, key->key);
  // The comment line of the key file names the id as the tool shows it (which drops leading zeros).
  std::string id = minisign::key_id_text(key->key_id);
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(s.key.public_text.find("public key " + id + "\n"), std::string::npos) << s.key.public_text;

  for (bool legacy : {false, true}) {
    const std::string text = s.sign(data, legacy);
    auto sig = minisign::parse_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(minisign::verify(*key, *sig, data)) << legacy;
    auto encoded = minisign::parse_signature(base64::encode(text));
    ASSERT_TRUE(encoded);
    EXPECT_TRUE(minisign::verify(*key, *encoded, data));
    // One byte changed, one byte more, nothing: each fails.
    std::string changed = data;
    changed[7] ^= 1;
    for (const std::string& other : {changed, data + "!", std::string()}) {
      EXPECT_EQ(minisign::verify(*key, *sig, other), fail("the signature does not match the data")) << legacy;
    }
  }
}

TEST(Minisign, AnotherKeyOrAnEditedTrustedCommentFails) {
  Signed s;
  const std::string data = "release 0.2.0";
  auto key = minisign::parse_public_key(s.key.public_text);
  auto other_key = minisign::parse_public_key(s.other.public_text);
  ASSERT_TRUE(key && other_key);

  auto foreign = minisign::parse_signature(s.sign(data, false, &s.other));
  ASSERT_TRUE(foreign);
  auto refused = minisign::verify(*key, *foreign, data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("the signature was made with key {}, not with the trusted key {}",
                                         minisign::key_id_text(other_key->key_id), minisign::key_id_text(key->key_id)));

  // The same key id with other key bytes: the id matches, the signature does not.
  minisign::PublicKey forged = *other_key;
  forged.key_id = key->key_id;
  auto mine = minisign::parse_signature(s.sign(data));
  ASSERT_TRUE(mine);
  EXPECT_EQ(minisign::verify(forged, *mine, data), fail("the signature does not match the data"));

  std::string text = s.sign(data);
  // The untrusted comment is no part of what is signed; the trusted one is.
  const auto at = text.find("\ntrusted comment: ") + 18;
  text.insert(at, "x");
  auto edited = minisign::parse_signature(text);
  ASSERT_TRUE(edited);
  EXPECT_EQ(minisign::verify(*key, *edited, data), fail("the trusted comment's signature does not match"));
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  Signed s;
  const std::string sig = s.sign("data");
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const auto k = lines(s.key.public_text);
  const auto g = lines(sig);
  for (const std::string& bad : {std::string(), k[1], k[0] + "\n", std::string("untrusted comment: x\nnot base64!\n"),
                                 k[0] + "\n" + base64::encode("Xx" + std::string(40, 'a')) + "\n",
                                 k[0] + "\n" + base64::encode("Ed" + std::string(39, 'a')) + "\n", k[0] + "\n" + k[1] + "\nextra\n"}) {
    EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
  }
  for (const std::string& bad : {std::string(), g[0] + "\n" + g[1] + "\n" + g[2] + "\n",
                                 g[0] + "\n" + g[1] + "\n" + "no trusted prefix\n" + g[3] + "\n",
                                 g[0] + "\n" + base64::encode("EX" + std::string(72, 'a')) + "\n" + g[2] + "\n" + g[3] + "\n",
                                 g[0] + "\n" + g[1] + "\n" + g[2] + "\n" + base64::encode("short") + "\n"}) {
    EXPECT_FALSE(minisign::parse_signature(bad)) << bad;
  }
  EXPECT_TRUE(minisign::parse_signature(g[0] + "\r\n" + g[1] + "\r\n" + g[2] + "\r\n" + g[3]));
}

}  // namespace
}  // namespace ordovane
