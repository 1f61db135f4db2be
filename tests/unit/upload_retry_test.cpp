#include "trace/upload_retry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;


TEST(RetryPace, WaitsAfterEachKindOfRound) {
  using std::chrono::seconds;
  struct Row {
    seconds wait;
    Result<bool> outcome;
    seconds next;
  };
  const Row rows[] = {
      {1s, false, 5s},  {1s, true, 1s},   {5s, true, 1s},   {1s, fail("x"), 2s}, {2s, fail("x"), 4s},
      {4s, fail("x"), 8s}, {32s, fail("x"), 60s}, {60s, fail("x"), 60s}, {5s, fail("x"), 10s}, {60s, false, 5s},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trace_transport::next_retry_wait(r.wait, r.outcome), r.next) << r.wait.count();
  }
  const std::pair<unsigned, int64_t> jitters[] = {{0, 0}, {1, 1}, {499, 499}, {500, 0}, {750, 250}, {999, 499}};
  for (const auto& [ms, jitter] : jitters) {
    EXPECT_EQ(trace_transport::retry_jitter(time::utc(2025, 3, 1, 9, 0, 7, ms)).count(), jitter) << ms;
  }
  // Before 1970 the millisecond within the second is still counted forward.
  EXPECT_EQ(trace_transport::retry_jitter(time::TimePoint(std::chrono::milliseconds(-250))).count(), 250);
}

TEST(RetryPace, TheLoopBacksOffRecordsFailuresAndSurvivesAThrowingRound) {
  time::ManualClock clock(time::utc(2025, 3, 1, 9, 0, 0, 120));
  std::vector<Result<bool>> script = {fail("a"), fail("b"), fail("c"), true, false, fail("d")};
  std::vector<int64_t> waits;
  std::vector<std::string> failures;
  size_t round = 0;
  trace_transport::retry_loop(
      clock,
      [&](std::chrono::milliseconds wait) {
        waits.push_back(wait.count());
        return round < script.size() + 1;
      },
      [&]() -> Result<bool> {
        if (round == script.size()) {
          ++round;
          throw std::runtime_error("boom");
        }
        return script[round++];
      },
      [&](std::string message) { failures.push_back(std::move(message)); });
  EXPECT_EQ(waits, (std::vector<int64_t>{1120, 2120, 4120, 8120, 1120, 5120, 10120, 20120}));
  EXPECT_EQ(failures, (std::vector<std::string>{"a", "b", "c", "d", "retry failed: boom"}));
}

}  // namespace
}  // namespace ordovane
