#include "common/time.h"

// The date library's parser trips a false -Wmaybe-uninitialized in optimised builds of g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <ctime>
#include <sstream>
#include <thread>

namespace ordovane::time {

bool Clock::wait_until(TimePoint deadline, Stopper& stopper) {
  const TimePoint now = now_utc();
  std::unique_lock lock(stopper.mutex_);
  auto stopped = [&] { return stopper.stopped_; };
  if (deadline <= now) return stopped();
  // More than a year away is "until stopped" (TimePoint::max among them), and no sum below overflows.
  if (deadline - now > std::chrono::hours(24 * 365)) {
    stopper.changed_.wait(lock, stopped);
    return true;
  }
  // The time left is measured once and waited out on the steady clock, so setting the wall clock
  // back during the wait does not stretch it.
  return stopper.changed_.wait_until(lock, std::chrono::steady_clock::now() + (deadline - now), stopped);
}

void Stopper::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Stopper::wait_until(Clock& clock, TimePoint deadline) { return clock.wait_until(deadline, *this); }

bool Stopper::wait_for(Clock& clock, std::chrono::milliseconds duration) {
  return clock.wait_until(clock.now_utc() + duration, *this);
}

TimePoint SystemClock::now_utc() { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Clock& system_clock() {
  // Never destroyed: detached threads read it until the process ends.
  static SystemClock& clock = *new SystemClock();
  return clock;
}

TimePoint ManualClock::now_utc() { return now_.load(); }

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_.store(now_.load() + duration);
  slept_ += duration;
  moved();
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_.store(t);
  moved();
}

void ManualClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_.store(now_.load() + duration);
  moved();
}

void ManualClock::moved() {
  // A waiter checks the time under its stopper's lock; taking that lock here after the store means
  // it either sees the new time or is already waiting and gets this wake-up.
  for (Stopper* stopper : waiting_) {
    std::lock_guard lock(stopper->mutex_);
    stopper->changed_.notify_all();
  }
}

bool ManualClock::wait_until(TimePoint deadline, Stopper& stopper) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(&stopper);
    waiters_changed_.notify_all();
  }
  bool stopped = false;
  {
    std::unique_lock lock(stopper.mutex_);
    stopper.changed_.wait(lock, [&] { return stopper.stopped_ || now_.load() >= deadline; });
    stopped = stopper.stopped_;
  }
  std::lock_guard lock(mutex_);
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &stopper));
  waiters_changed_.notify_all();
  return stopped;
}

std::chrono::milliseconds ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

void ManualClock::wait_for_waiters(size_t count) const {
  std::unique_lock lock(mutex_);
  waiters_changed_.wait(lock, [&] { return waiting_.size() >= count; });
}

size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::string rfc3339_ms(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%dT%H:%M:%SZ", ms);
}

namespace {

// The shape of an RFC 3339 time (date and time digits, an optional fraction, "Z" or an offset
// "+HH:MM"), checked before the date library reads the text: on some malformed offsets ("…05.-x")
// it negates its "no offset" marker, the smallest minute count, which overflows.
bool rfc3339_shape(std::string_view t) {
  if (t.size() < 20) return false;
  auto digits = [&](size_t at, size_t n) {
    if (at + n > t.size()) return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!(digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && t[10] == 'T' && digits(11, 2) &&
        t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2))) {
    return false;
  }
  size_t at = 19;
  if (t[at] == '.') {
    const size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  const std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' &&
         digits(at + 4, 2);
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  if (!rfc3339_shape(text)) return std::nullopt;
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::microseconds> tp;
  std::string rest;
  if (text.ends_with('Z') || text.ends_with('z')) {
    in >> date::parse("%Y-%m-%dT%H:%M:%S", tp);
    if (in.fail()) return std::nullopt;
    in >> rest;
    if (rest != "Z" && rest != "z") return std::nullopt;
  } else {
    std::chrono::minutes offset{0};
    in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", tp, offset);
    if (in.fail()) return std::nullopt;
    if (in >> rest) return std::nullopt;
    (void)offset;  // already applied: parsing into sys_time gives UTC
  }
  // A TimePoint counts nanoseconds in 64 bits, so it holds only the years 1677 to 2262; converting
  // a time beyond them would overflow.
  if (tp < std::chrono::ceil<std::chrono::microseconds>(TimePoint::min()) ||
      tp > std::chrono::floor<std::chrono::microseconds>(TimePoint::max())) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<TimePoint::duration>(tp);
}

std::string local_date(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  tzset();
  localtime_r(&secs, &local);
  char buffer[16];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return std::string(buffer, n);
}

int64_t whole_seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

int64_t unix_millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
              unsigned millisecond) {
  auto d = date::sys_days(date::year{year} / date::month{month} / date::day{day});
  return std::chrono::time_point_cast<TimePoint::duration>(d + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                                                           std::chrono::seconds{second} +
                                                           std::chrono::milliseconds{millisecond});
}

}  // namespace ordovane::time
