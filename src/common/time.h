// Time for both programs: the Clock seam every time-dependent function takes (only `main` picks the
// system clock; tests use ManualClock and never sleep), waits that shutdown can cut short
// (`Stopper`), and the system's time formats.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordovane::time {

using TimePoint = std::chrono::system_clock::time_point;

class Stopper;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now_utc() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Blocks until this clock reads `deadline` or later, or until `stopper` is stopped; true when
  // stopped. Callers use `Stopper::wait_until`. This form waits the real time left as `now_utc`
  // gives it at the start; a clock that moves on its own terms (ManualClock) overrides it.
  virtual bool wait_until(TimePoint deadline, Stopper& stopper);
};

// Lets a thread's waits be cut short: background loops wait on one between their rounds, and
// shutdown (or a test) stops it. Once stopped it stays stopped, and every later wait returns at
// once. Thread-safe; any number of threads may wait on one at once.
class Stopper {
 public:
  // Wakes every wait on this stopper, now and later.
  void stop();
  bool stopped() const;
  // Waits until `clock` reads `deadline`, or until stopped; true when stopped.
  bool wait_until(Clock& clock, TimePoint deadline);
  bool wait_for(Clock& clock, std::chrono::milliseconds duration);

 private:
  friend class Clock;
  friend class ManualClock;

  mutable std::mutex mutex_;  // a leaf lock, taken after a ManualClock's
  std::condition_variable changed_;
  bool stopped_ = false;
};

class SystemClock final : public Clock {
 public:
  TimePoint now_utc() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

// The process-wide system clock; never destroyed, so detached threads may use it to the end.
Clock& system_clock();

// A clock that moves only when told; `sleep_for` advances it at once and returns. A wait on a
// stopper returns once the clock has been moved to its deadline (or the stopper stopped), so tests
// drive waiting threads without sleeping. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint now_utc() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  bool wait_until(TimePoint deadline, Stopper& stopper) override;
  void set(TimePoint t);
  void advance(std::chrono::milliseconds duration);
  // Total of all sleep_for calls so far.
  std::chrono::milliseconds slept() const;
  // Blocks until at least `count` threads are waiting on this clock: the handshake that tells a test
  // a thread has reached its wait before the test moves the clock.
  void wait_for_waiters(size_t count) const;
  size_t waiters() const;

 private:
  // REQUIRES: `mutex_` held. Wakes every waiting stopper to look at the time again.
  void moved();

  mutable std::mutex mutex_;  // taken before any waiting Stopper's
  mutable std::condition_variable waiters_changed_;
  // Read by waiters under their stopper's lock only, so it is atomic; written under `mutex_`.
  std::atomic<TimePoint> now_;
  std::chrono::milliseconds slept_{0};
  std::vector<Stopper*> waiting_;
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
