// The one builder of work events for tests and benchmarks: every field filled as a real segment
// of a browser window would fill it (a non-ASCII title, an address and its domain), so payload
// sizes and parsing costs are those of real rows.
#pragma once

#include <string>

#include "agent/types.h"

namespace ordovane::testing {

// An event of the account the tests connect by default: organisation `organization_id`, user
// "user-1", device "dev-1".
inline types::WorkEvent work_event(std::string id, std::string organization_id = "org-1") {
  types::WorkEvent e;
  e.id = std::move(id);
  e.organization_id = std::move(organization_id);
  e.user_id = "user-1";
  e.device_id = "dev-1";
  e.started_at = "2025-03-01T09:15:30.250Z";
  e.ended_at = "2025-03-01T09:16:00.250Z";
  e.duration_seconds = 30;
  e.app_name = "Google Chrome";
  e.window_title = "週次定例 - 議事録";
  e.url = "https://docs.google.com/document/d/abc";
  e.domain = "docs.google.com";
  e.is_active = true;
  return e;
}

}  // namespace ordovane::testing
