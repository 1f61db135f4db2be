#include "common/text.h"

#include <gtest/gtest.h>

namespace ordovane {
namespace {

TEST(Text, LossyUtf8AndValidity) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"日本語", "日本語"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                         // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \t\n\u3000\u00a0\u0085名前\u2003 \r\n"), "名前");
  EXPECT_EQ(text::trim("a b"), "a b");
  EXPECT_EQ(text::trim(" \u3000 "), "");
  EXPECT_EQ(text::trim(""), "");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");
}

TEST(Text, FullLowerCaseMapping) {
  EXPECT_EQ(text::to_lower("Slack"), "slack");
  EXPECT_EQ(text::to_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(text::to_lower("İ"), "i\u0307");  // full mapping, not the simple one
  EXPECT_EQ(text::to_lower("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(text::to_lower("日本"), "日本");
}

TEST(Text, CountsCodePoints) {
  EXPECT_EQ(text::code_points(""), 0u);
  EXPECT_EQ(text::code_points("abc"), 3u);
  EXPECT_EQ(text::code_points("日本語"), 3u);
  EXPECT_EQ(text::code_points("👍🏽"), 2u);
  EXPECT_EQ(text::first_code_points("日本語です", 3), "日本語");
  EXPECT_EQ(text::first_code_points("ab", 5), "ab");
}

}  // namespace
}  // namespace ordovane
