// Trace line shaping: the last privacy filter every action and focus line passes before it joins an
// event chunk. It drops lines the collection policy or the secret-bearing-application rule forbids,
// takes screenshot references off lines taken on sign-in screens, masks personal data and secrets in
// the texts a line carries, and applies the policy's rules on window titles and addresses. Also the
// address reduction the capture intake uses for frame metadata, and the page's upload summary.
//
// Called by the capture intake on a stream reader thread and by the old episode migration on the
// upload service's retry thread. Pure functions of their arguments (and the zone database the policy
// reads); no state, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/policy.h"
#include "common/json.h"
#include "common/time.h"

namespace ordovane::trace {

// Shapes JSON Lines: one JSON value per line-feed-ended line (a last line without one counts too).
// Empty lines and lines that do not parse disappear without a report; every kept line comes out
// compact, keys in ascending byte order at every depth, ended by one line feed, in input order.
// `now` is the instant the policy's active hours are judged at, the same for every line.
std::string shape_trace_lines(std::string_view lines, const policy::CollectionPolicy& policy, time::TimePoint now);
inline std::string shape_trace_lines(std::string_view lines, const policy::CollectionPolicy& policy,
                                     time::Clock& clock) {
  return shape_trace_lines(lines, policy, clock.now_utc());
}

// The address without its query and fragment (everything from the first "?" or "#") and without the
// user information of its authority ("https://user:pass@host/p?q" gives "https://host/p"). Scheme,
// host, port and path stay as they are.
std::string strip_url_secrets(std::string_view address);

// What the upload of one trace session amounted to, for the page.
struct UploadSummary {
  std::string session_id;
  uint64_t bundles = 0;
  uint64_t frames = 0;

  bool operator==(const UploadSummary&) const = default;
};

// "sessionId", "bundles", "frames" in this order; compact.
json::Ordered to_ordered(const UploadSummary& summary);
std::string to_json_text(const UploadSummary& summary);

}  // namespace ordovane::trace
