#include "trace/upload_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "common/guard.h"
#include "trace/trace_cache.h"

namespace ordovane::trace_transport {

using std::chrono::milliseconds;

Result<bool> Service::retry() {
  if (shutdown.load()) return false;
  auto context = agent ? agent->trace_context() : std::nullopt;
  if (!context || !context->policy.collection_enabled) return false;
  const std::string owner = owner_key(context->target);

  std::optional<trace_cache::Due> due;
  {
    auto held = cache.lock();
    if (*held == nullptr) return ordovane::fail("image cache unavailable");
    auto next = (*held)->next(owner);
    if (!next) return ordovane::fail(std::move(next.error()));
    due = std::move(*next);
  }
  if (!due) return migrate_legacy(context->target);

  auto parts = trace_cache::split_blob(due->blob);
  if (!parts) return ordovane::fail(std::move(parts.error()));
  auto job = parse_job(parts->header);
  if (!job) return ordovane::fail(std::move(job.error()));
  job->payload = std::string(parts->payload);

  if (auto sent = request(*job); !sent) return ordovane::fail(std::move(sent.error()));
  {
    auto held = cache.lock();
    if (auto acked = (*held)->ack(due->id); !acked) return ordovane::fail(std::move(acked.error()));
  }
  paused.store(false);
  last_error.replace(std::nullopt);
  return true;
}


std::chrono::seconds next_retry_wait(std::chrono::seconds wait, const Result<bool>& outcome) {
  if (outcome) return *outcome ? kRetryFirstWait : kRetryIdleWait;
  return std::min(wait * 2, kRetryLongestWait);
}

std::chrono::milliseconds retry_jitter(time::TimePoint now) {
  const auto since_epoch = std::chrono::floor<milliseconds>(now.time_since_epoch()).count();
  const auto within_second = ((since_epoch % 1000) + 1000) % 1000;
  return milliseconds(within_second % 500);
}

void retry_loop(time::Clock& clock, const std::function<bool(std::chrono::milliseconds)>& pause,
                const std::function<Result<bool>()>& step, const std::function<void(std::string)>& failed) {
  std::chrono::seconds wait = kRetryFirstWait;
  for (bool going = true; going;) {
    guard::log_throws("trace: retry thread", [&] {
      if (!pause(wait + retry_jitter(clock.now_utc()))) {
        going = false;
        return;
      }
      Result<bool> outcome = [&]() -> Result<bool> {
        try {
          return step();
        } catch (const std::exception& e) {
          return ordovane::fail(fmt::format("retry failed: {}", e.what()));
        } catch (...) {
          return ordovane::fail("retry failed: unknown exception");
        }
      }();
      if (!outcome) failed(outcome.error());
      wait = next_retry_wait(wait, outcome);
    });
  }
}

void run_retry(Service& service) {
  retry_loop(
      service.clock,
      [&service](std::chrono::milliseconds wait) {
        // After shutdown the retry has nothing left to do, so the thread ends.
        return !service.shutdown.load() && !service.retry_stopper.wait_for(service.clock, wait);
      },
      [&service] { return service.retry(); }, [&service](std::string message) { service.fail(std::move(message)); });
}

}  // namespace ordovane::trace_transport
