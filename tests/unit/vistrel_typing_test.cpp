#include "capture/core/typing.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

TEST(VistrelTyping, CountsUserPerceivedCharactersAndKinds) {
  struct Case {
    std::string text;
    int64_t count;
    std::string kind;
  };
  const Case cases[] = {
      {"abc", 3, "text"},
      {"2025", 4, "number"},
      {"09012345678", 11, "number"},    // a telephone number without separators
      {"090-1234", 8, "mixed"},
      {"a1", 2, "mixed"},
      {"１２３", 3, "number"},           // full-width digits
      {"一二三", 3, "number"},           // numeric ideographs
      {"½", 1, "number"},
      {"٣", 1, "number"},               // Arabic-Indic digit
      {"三月", 2, "mixed"},
      {"こんにちは", 5, "text"},
      {"e\u0301", 1, "text"},            // one character, two code points
      {"👍🏽", 1, "text"},
      {"1\u20E3", 1, "number"},          // keycap: the first scalar decides
      {"-", 1, "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typing::character_count(c.text), c.count) << c.text;
    EXPECT_EQ(typing::classify_input(c.text), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace vistrel
