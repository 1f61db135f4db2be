#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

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
  // Only what a time point can hold: the years 1677 to 2262, to the nanosecond.
  EXPECT_TRUE(time::parse_rfc3339("2262-04-11T23:47:16.854775Z"));
  EXPECT_TRUE(time::parse_rfc3339("1677-09-21T00:12:43.145225Z"));
  for (const char* far : {"0026-01-02T03:04:05Z", "2262-04-11T23:47:16.854776Z", "1677-09-21T00:12:43.145224Z",
                          "9999-12-31T23:59:59+01:00"}) {
    EXPECT_FALSE(time::parse_rfc3339(far)) << far;
  }
  // Malformed fractions and offsets, some of which the date library itself cannot read safely.
  for (const char* bad : {"2026-01-02T03:04:05.-rc.1123+09u00", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05-x",
                          "2026-01-02T03:04:05+9:00", "2026-01-02T03:04:05+09:00:00", "2026-1-02T03:04:05Z",
                          "2026-01-02 03:04:05Z", ""}) {
    EXPECT_FALSE(time::parse_rfc3339(bad)) << bad;
  }
  EXPECT_EQ(*time::parse_rfc3339("2025-03-01T00:15:30.25-09:00"), time::utc(2025, 3, 1, 9, 15, 30, 250));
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

TEST(Stopper, WaitsOnAManualClockEndWhenTheClockReachesTheirDeadline) {
  const auto start = time::utc(2025, 1, 1);
  time::ManualClock clock(start);
  time::Stopper stopper;
  std::optional<bool> near_stopped;
  std::optional<bool> far_stopped;
  time::TimePoint far_ended_at{};
  std::thread near([&] { near_stopped = stopper.wait_until(clock, start + milliseconds(10'000)); });
  std::thread far([&] {
    far_stopped = stopper.wait_for(clock, milliseconds(30'000));
    far_ended_at = clock.now_utc();
  });
  clock.wait_for_waiters(2);
  clock.advance(milliseconds(10'000));
  near.join();
  EXPECT_EQ(near_stopped, false);
  EXPECT_EQ(clock.waiters(), 1u);
  // Any way of moving the clock counts.
  clock.sleep_for(milliseconds(15'000));
  EXPECT_EQ(clock.waiters(), 1u);
  clock.set(start + milliseconds(30'000));
  far.join();
  EXPECT_EQ(far_stopped, false);
  EXPECT_EQ(far_ended_at, start + milliseconds(30'000));
  EXPECT_EQ(clock.waiters(), 0u);
  // A deadline already reached does not wait.
  EXPECT_FALSE(stopper.wait_until(clock, start));
}

TEST(Stopper, StopWakesEveryWaitOnEitherClockAndLaterWaitsReturnAtOnce) {
  time::ManualClock manual(time::utc(2025, 1, 1));
  time::Stopper stopper;
  std::vector<std::thread> threads;
  std::vector<int> stopped(4, -1);
  for (size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      time::Clock& clock = i % 2 == 0 ? static_cast<time::Clock&>(manual) : time::system_clock();
      // Neither clock gets there: only the stop ends these waits.
      const bool s = i < 2 ? stopper.wait_for(clock, milliseconds(3'600'000))
                           : stopper.wait_until(clock, time::TimePoint::max());
      stopped[i] = s ? 1 : 0;
    });
  }
  manual.wait_for_waiters(2);
  EXPECT_FALSE(stopper.stopped());
  stopper.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(stopped, std::vector<int>(4, 1));
  EXPECT_TRUE(stopper.stopped());
  EXPECT_TRUE(stopper.wait_for(manual, milliseconds(3'600'000)));
  EXPECT_TRUE(stopper.wait_for(time::system_clock(), milliseconds(3'600'000)));
}

TEST(Stopper, SystemClockWaitEndsAtItsDeadline) {
  time::Stopper stopper;
  const auto before = time::system_clock().now_utc();
  EXPECT_FALSE(stopper.wait_for(time::system_clock(), milliseconds(20)));
  EXPECT_GE(time::system_clock().now_utc() - before, milliseconds(20));
}

}  // namespace
}  // namespace ordovane
