#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ordovane {
namespace {

using std::chrono::milliseconds;

TEST(Time, Rfc3339AlwaysThreeDigitsAndZ) {
  EXPECT_EQ(time::rfc3339_ms(time::utc(2025, 3, 1, 9, 15, 30, 250)), "2025-03-01T09:15:30.250Z");
  EXPECT_EQ(time::rfc3339_ms(time::utc(2025, 3, 1, 9, 15, 30)), "2025-03-01T09:15:30.000Z");
  // Sub-millisecond parts are cut, never rounded up.
  EXPECT_EQ(time::rfc3339_ms(time::utc(2025, 12, 31, 23, 59, 59, 999) + std::chrono::microseconds(999)),
            "2025-12-31T23:59:59.999Z");
}

TEST(Time, ParsesRfc3339) {
  auto t = time::parse_rfc3339("2025-03-01T09:15:30.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, time::utc(2025, 3, 1, 9, 15, 30, 250));
  EXPECT_EQ(*time::parse_rfc3339("2025-03-01T18:15:30+09:00"), time::utc(2025, 3, 1, 9, 15, 30));
  EXPECT_FALSE(time::parse_rfc3339("yesterday"));
  EXPECT_FALSE(time::parse_rfc3339("2025-03-01T09:15:30.250Zjunk"));
}

TEST(Time, WholeSecondsTruncateTowardZero) {
  auto a = time::utc(2025, 1, 1);
  EXPECT_EQ(time::whole_seconds(a, a + milliseconds(2999)), 2);
  EXPECT_EQ(time::whole_seconds(a, a + milliseconds(3000)), 3);
  EXPECT_EQ(time::whole_seconds(a + milliseconds(2999), a), -2);
}

TEST(Time, LocalDateFollowsSystemZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(time::local_date(time::utc(2025, 3, 1, 15, 30)), "2025-03-02");
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(time::local_date(time::utc(2025, 3, 1, 15, 30)), "2025-03-01");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  time::ManualClock clock(time::utc(2025, 1, 1));
  clock.sleep_for(milliseconds(5000));
  EXPECT_EQ(clock.now_utc(), time::utc(2025, 1, 1, 0, 0, 5));
  clock.advance(milliseconds(250));
  EXPECT_EQ(time::unix_millis(clock.now_utc()) % 1000, 250);
  EXPECT_EQ(clock.slept(), milliseconds(5000));
}

}  // namespace
}  // namespace ordovane
