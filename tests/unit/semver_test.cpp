#include "framework/core/semver.h"

#include <gtest/gtest.h>

namespace ordovane {
namespace {

using framework::semver::parse;

TEST(Semver, PrecedenceFollowsMajorMinorPatchThenPreRelease) {
  // Each is lower than the next.
  const char* ascending[] = {"0.1.9",       "0.1.30",      "0.1.31-alpha", "0.1.31-alpha.1", "0.1.31-alpha.beta",
                             "0.1.31-beta", "0.1.31-beta.2", "0.1.31-beta.11", "0.1.31-rc.1", "0.1.31",
                             "0.1.32",      "0.2.0",       "1.0.0",        "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lo = parse(ascending[i]);
    auto hi = parse(ascending[i + 1]);
    ASSERT_TRUE(lo && hi) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lo, *hi) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*hi, *lo);
  }
  // Build metadata is ignored.
  EXPECT_EQ(*parse("0.1.31+build.5"), *parse("0.1.31"));
  EXPECT_FALSE(*parse("0.1.32+old") < *parse("0.1.32+new"));
  EXPECT_EQ(parse("1.2.3-rc.1+sha.abc")->to_string(), "1.2.3-rc.1+sha.abc");
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "a.b.c", "-1.2.3",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  EXPECT_TRUE(parse("1.2.3-0"));
  EXPECT_TRUE(parse("1.2.3-0a"));  // alphanumeric identifiers may start with a zero
}

}  // namespace
}  // namespace ordovane
