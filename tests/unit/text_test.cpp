#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Text, SplitsGraphemeClusters) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"", {}},
      {"abc", {"a", "b", "c"}},
      {"e\u0301x", {"e\u0301", "x"}},                  // combining accent joins its base
      {"👍🏽!", {"👍🏽", "!"}},                            // skin-tone modifier
      {"👨‍👩‍👧", {"👨‍👩‍👧"}},                                // zero-width-joiner sequence
      {"🇯🇵🇫🇷", {"🇯🇵", "🇫🇷"}},                         // flags pair up
      {"\r\n", {"\r\n"}},
      {"a\xff", {"a", "\xEF\xBF\xBD"}},                  // repaired before splitting
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    text::each_grapheme(c.in, [&](std::string_view g) { got.emplace_back(g); });
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(text::grapheme_count(c.in), c.out.size()) << c.in;
  }
}

TEST(Text, NumericTypeAndFirstCodePoint) {
  // ASCII and full-width digits, Arabic-Indic three, one half, Roman numeral eight, 三, 一, superscript two.
  for (char32_t c : {U'0', U'9', U'\uFF15', U'\u0663', U'\u00BD', U'\u2167', U'\u4E09', U'\u4E00',
                     U'\u00B2'})
    EXPECT_TRUE(text::is_numeric(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'-', U'+', U' ', U'\u3042', U'\u5E74'})
    EXPECT_FALSE(text::is_numeric(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(text::first_code_point(""), std::nullopt);
  EXPECT_EQ(text::first_code_point("日本"), U'\u65E5');
  EXPECT_EQ(text::first_code_point("\xff" "a"), U'\uFFFD');
}

}  // namespace
}  // namespace ordovane
