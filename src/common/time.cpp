#include "common/time.h"

// The date library's parser trips a false -Wmaybe-uninitialized in optimised builds of g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop

#include <ctime>
#include <sstream>
#include <thread>

namespace ordovane::time {

TimePoint SystemClock::now_utc() { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

TimePoint ManualClock::now_utc() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  slept_ += duration;
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

std::chrono::milliseconds ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

std::string rfc3339_ms(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%dT%H:%M:%SZ", ms);
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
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
