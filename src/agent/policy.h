// The organisation's collection policy: the record as the service sends it, its strict reading and
// compact writing, and the two questions the sampling loop, the capture gate and trace shaping ask of
// it (may this application and domain be recorded now; is it now within the active hours).
// Plain values with no lock of their own: the agent keeps its copy under its own mutex, the trace
// pipeline works on copies. Both questions are pure functions of the policy, their arguments and the
// zone database, and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/time.h"

namespace ordovane::policy {

// The text taken for a missing "perceptionMode": "cloud".
std::string default_perception_mode();

// The daily collection window. `start` and `end` stay texts as received ("%H:%M", `end` inclusive)
// and are compared as texts, never parsed.
struct ActiveHours {
  std::string start;
  std::string end;
  std::string timezone;  // IANA zone name, links included; an unknown name leaves the window open

  bool operator==(const ActiveHours&) const = default;
};

// Fields in declaration order, which is also the order the writer emits their keys in.
struct CollectionPolicy {
  int64_t version = 0;
  std::string processing_mode;  // "" when the key is missing
  ActiveHours active_hours;
  std::vector<std::string> excluded_apps;     // case-insensitive substrings of application names
  std::vector<std::string> excluded_domains;  // plain suffixes of normalised hosts
  bool collect_window_title = false;
  bool store_full_url = false;
  bool anonymize_users = false;
  int64_t retention_days = 0;
  bool collection_enabled = false;
  uint8_t ocr_level = 0;
  std::string perception_mode = default_perception_mode();

  bool operator==(const CollectionPolicy&) const = default;

  // Whether the wall-clock minute of `now` in the policy's zone lies in the window (both ends
  // inclusive; start after end means the window crosses midnight). Never fails: a zone name the
  // database does not hold, the empty one included, answers true.
  bool within_active_hours(time::TimePoint now) const;
  bool within_active_hours(time::Clock& clock) const { return within_active_hours(clock.now_utc()); }

  // Whether this application and domain may be recorded at `now`. `domain` is absent when the sample
  // has no web address; a host or a whole address may be passed, it is normalised again. Never fails.
  bool should_collect(std::string_view app_name, std::optional<std::string_view> domain,
                      time::TimePoint now) const;
  bool should_collect(std::string_view app_name, std::optional<std::string_view> domain,
                      time::Clock& clock) const {
    return should_collect(app_name, domain, clock.now_utc());
  }
};

// The record in declaration order, "activeHours" nested.
json::Ordered to_ordered(const CollectionPolicy& policy);
// Compact JSON text, non-ASCII unescaped.
std::string to_json_text(const CollectionPolicy& policy);

// Strict reading of one policy object: a repeated key, a missing required key, a wrong type, an
// out-of-range integer or `null` for any key refuses the whole document; unknown keys are skipped;
// a missing "processingMode" reads as "" and a missing "perceptionMode" as "cloud".
Result<CollectionPolicy> read_policy(const json::Value& value);
// The same from a whole JSON text (nothing but white space may follow the object).
Result<CollectionPolicy> parse_policy(std::string_view text);

}  // namespace ordovane::policy
