// The capture intake and the capture gate. The intake takes every message of the capture stream but
// "permit" (from the stream reader), checks it, keeps it in the trace session of its episode
// identifier, and turns it into upload jobs: one per screenshot, one per 32 shaped event or focus
// lines, one manifest when the session finishes. The gate decides every permit question of the
// capture program and is the first condition for running it at all.
//
// Threads: the reader thread of the supervised capture program and the thread of a one-shot capture
// meet in the service's `sessions`, which is held across the handling of one message, job
// submission included (so `sessions` comes before the cache's mutex). The gate also runs on the
// supervisor's and the shell's threads; it never takes `sessions`, takes the cache's mutex and the
// refused token's one after the other, and holds no lock while it runs the outside helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sync.h"
#include "common/json.h"
#include "common/result.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// Lines per event or focus chunk.
inline constexpr size_t kChunkLines = 32;
// Idle seconds from which the user counts as away and nothing is captured.
inline constexpr double kIdleLimitSeconds = 60;
// The reason counted for every "loss" message.
inline constexpr std::string_view kCaptureFailed = "capture_failed";

// At most 100 characters from A-Z, a-z, 0-9, "_" and "-" (the empty text passes).
bool valid_session_id(std::string_view id);

// Takes one capture message (a parsed JSON value) and its payload. Checks, in order: a service
// ("image transport unavailable"), a text "sessionId" ("session missing") that is a valid session id
// ("invalid session"), a text "type" ("type missing"); "finish" then closes the session at once.
// Otherwise cloud image capture must be allowed now ("collection disabled") and the session, created
// on its first message, must belong to the connected device ("session owner changed"); then
// "frame", "events", "focus" and "loss" are handled, any other type is "unknown capture message".
// A frame fails with the helper's own text when the front window cannot be read.
Result<void> accept(Service* service, json::Value message, std::string payload);

// Whether a capture may happen now: a service that is neither shut down nor paused; a cache without
// corrupt files whose bytes plus 9 MiB stay within its limit; cloud image capture allowed for a
// connected device whose owner key can be cached and whose token was not refused; and a readable
// front window, with the user active (under 60 idle seconds), that is no excluded system or
// secret-bearing application, no credential screen, and that the policy collects. Never fails.
bool permitted(Service* service);

// Counts one loss of `reason`: its entry's "count" grows by one (saturating; a count that is no
// unsigned integer starts again at 1), or a new entry {"reason", "count": 1} is appended.
void record_loss(std::vector<json::Value>& losses, std::string_view reason);

// Clears the service's pause (an atomic store); nothing without a service.
void resume(Service* service);

}  // namespace ordovane::trace_transport
