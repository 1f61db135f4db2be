// Records the activity agent shares with the queue database and the service: the work event (one
// closed activity segment as queued and sent), and the reduction of addresses to the host that work
// events, daily totals, policy exclusions and trace records carry. Plain values and pure functions;
// no locking of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::types {

struct WorkEvent {
  std::string id;               // random UUID v4, lower-case hyphenated
  std::string organization_id;
  std::string user_id;
  std::string device_id;
  std::string started_at;       // UTC RFC 3339 with milliseconds and "Z"
  std::string ended_at;
  int64_t duration_seconds = 0;
  std::string app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> domain;
  bool is_active = false;

  bool operator==(const WorkEvent&) const = default;
};

// The record in declaration order; absent optionals are left out, never `null`.
json::Ordered to_ordered(const WorkEvent& event);
// Compact JSON text as stored in the queue.
std::string to_json_text(const WorkEvent& event);
// The same keys and values as a generic value (keys in ascending byte order when written).
json::Value to_json_value(const WorkEvent& event);

// Strict reading of one stored or imported record.
Result<WorkEvent> read_work_event(const json::Value& value);
Result<WorkEvent> parse_work_event(std::string_view text);

// ---- The old queue file ----
// Before the queue lived in SQLite it was one JSON file; start-up imports it once. Only "events" is
// read (absent or `null` is an empty list); other keys are skipped, and a repeated key or one
// refused event refuses the whole file.
struct LocalQueue {
  std::vector<WorkEvent> events;

  bool operator==(const LocalQueue&) const = default;
};

Result<LocalQueue> read_local_queue(const json::Value& value);
Result<LocalQueue> parse_local_queue(std::string_view text);

// ---- Domains ----

// Any address or host reduced to the bare lower-case host (scheme, user info, port, path, query,
// fragment and every leading lower-case "www." removed); may be empty, never fails. The text is taken
// exactly as passed: no trimming, no percent-decoding, no conversion of international names.
std::string normalize_domain(std::string_view address);

}  // namespace ordovane::types
