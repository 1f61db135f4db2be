// The three privacy permissions the program needs, read from the platform's permissions without
// asking the user anything. The desktop shell shows them to the page, the sampling loop reports two
// of them in its heartbeat and the trace pipeline checks them before recording. No state and no
// lock; any thread may call it.
#pragma once

#include <string>

#include "common/json.h"
#include "platform/permissions.h"

namespace ordovane::permissions {

struct PermissionStatus {
  bool screen_recording = false;
  bool accessibility = false;
  // Only granted access counts: denied and still undetermined are both false.
  bool input_monitoring = false;

  bool operator==(const PermissionStatus&) const = default;
};

// Asks `system` for screen recording, accessibility and input monitoring, in this order, each once.
PermissionStatus check(platform::Permissions& system);

// {"screenRecording":…,"accessibility":…,"inputMonitoring":…}
json::Ordered to_ordered(const PermissionStatus& status);
std::string to_json_text(const PermissionStatus& status);

}  // namespace ordovane::permissions
