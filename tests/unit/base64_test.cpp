#include "common/base64.h"

#include <gtest/gtest.h>

namespace ordovane {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64::encode(plain), coded);
    EXPECT_EQ(base64::decode(coded), plain) << coded;
  }
}

TEST(Base64, RefusesAnythingButStrictBase64) {
  for (std::string_view bad : {"Zg=", "Zm9v\n", " Zm9v", "Z===", "Zg==Zg==", "Zm-v", "Zm_v", "===="}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ordovane
