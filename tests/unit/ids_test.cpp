#include "common/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ordovane {
namespace {

TEST(Ids, RandomV4Forms) {
  // std::regex only in tests, on ASCII.
  const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = ids::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, lower)) << id;
    EXPECT_TRUE(std::regex_match(ids::uuid_v4_upper(), upper));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ordovane
