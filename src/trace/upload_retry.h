// The retry loop: one thread that sends cached jobs later, one at a time, oldest first for the
// connected device (`Service::retry`), and runs a slice of the old episodes' migration whenever
// nothing of that device waits. It backs off from 1 s to a minute on failure, waits 5 s when idle and
// spreads its rounds with a jitter of the clock's milliseconds.
//
// Runs on the service's retry thread only; holds the cache's mutex for the look-up and the
// acknowledgement, never across the exchange.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "common/time.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// The retry thread's body: rounds of `Service::retry` until shutdown begins. No failure ends it;
// each is recorded as the service's last error.
void run_retry(Service& service);

// The retry thread's loop with its steps and pauses handed in: `pause` waits the given time and
// answers false when the loop must stop; `step` is one round (`Service::retry`); a failed round is
// passed to `failed`. The jitter is read from `clock`.
void retry_loop(time::Clock& clock, const std::function<bool(std::chrono::milliseconds)>& pause,
                const std::function<Result<bool>()>& step, const std::function<void(std::string)>& failed);

// The retry thread's next wait after a round: 1 s after work done, 5 s when there was nothing to
// do, twice the last wait (at most 60 s) after a failure.
std::chrono::seconds next_retry_wait(std::chrono::seconds wait, const Result<bool>& outcome);
// The millisecond within the current second of `now`, modulo 500.
std::chrono::milliseconds retry_jitter(time::TimePoint now);

}  // namespace ordovane::trace_transport
