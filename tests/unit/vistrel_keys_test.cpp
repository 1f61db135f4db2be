#include "capture/core/keys.h"

#include <gtest/gtest.h>

#include "capture/platform/events.h"

namespace vistrel {
namespace {

TEST(VistrelKeys, NamesFollowThePhysicalKey) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "a"},          {1, "s"},          {3, "f"},          {6, "z"},      {7, "x"},
      {8, "c"},          {9, "v"},          {12, "q"},         {13, "w"},     {15, "r"},
      {17, "t"},         {35, "p"},         {45, "n"},         {2, "key2"},   {48, "key48"},
      {53, "key53"},     {-1, "key-1"},     {INT64_MAX, "key9223372036854775807"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(keys::key_name(code), name) << code;
}

TEST(VistrelKeys, CharactersAreCutToFourUtf16Units) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "a"},
      {"abcd", "abcd"},
      {"abcde", "abcd"},
      {"日本語です", "日本語で"},
      {"😀😀😀", "😀😀"},            // two units each
      {"abc😀", "abc\uFFFD"},        // only the high half fits
      {"ab😀", "ab😀"},
      {"a\xff" "bcd", "a\uFFFD" "bc"},  // a broken byte takes one unit
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(keys::key_characters(in), out) << in;
}

TEST(VistrelKeys, PauseKeyNeedsControlOptionAndPlainP) {
  using keys::is_pause_key;
  using namespace platform;
  EXPECT_TRUE(is_pause_key(kFlagControl | kFlagOption, "p"));
  EXPECT_TRUE(is_pause_key(kFlagControl | kFlagOption | kFlagCommand | 0x100, "p"));
  EXPECT_FALSE(is_pause_key(kFlagControl | kFlagOption | kFlagShift, "P"));  // Shift shows in the characters
  EXPECT_FALSE(is_pause_key(kFlagControl, "p"));
  EXPECT_FALSE(is_pause_key(kFlagOption, "p"));
  EXPECT_FALSE(is_pause_key(kFlagControl | kFlagOption, "π"));
  EXPECT_FALSE(is_pause_key(kFlagControl | kFlagOption, "pp"));
}

}  // namespace
}  // namespace vistrel
