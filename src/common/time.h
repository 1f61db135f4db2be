// Time for both programs: the Clock seam every time-dependent function takes (only `main` picks the
// system clock; tests use ManualClock and never sleep), and the system's time formats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ordovane::time {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now_utc() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now_utc() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told; `sleep_for` advances it at once and returns. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint now_utc() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void set(TimePoint t);
  void advance(std::chrono::milliseconds duration);
  // Total of all sleep_for calls so far.
  std::chrono::milliseconds slept() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  std::chrono::milliseconds slept_{0};
};

// UTC RFC 3339 with exactly three fraction digits and "Z": 2025-03-01T09:15:30.250Z (truncated to
// the millisecond).
std::string rfc3339_ms(TimePoint t);
// Reads the form above (and any RFC 3339 offset or fraction length); nothing when it does not parse.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The local date "%Y-%m-%d" in the system zone (TZ honoured).
std::string local_date(TimePoint t);

// Whole seconds from `from` to `to`, truncated toward zero (negative when `to` is earlier).
int64_t whole_seconds(TimePoint from, TimePoint to);

// Milliseconds since 1970.
int64_t unix_millis(TimePoint t);

// A UTC time point from its parts, for tests and fixed dates.
TimePoint utc(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
              unsigned second = 0, unsigned millisecond = 0);

}  // namespace ordovane::time
