#include "agent/permissions.h"

namespace ordovane::permissions {

PermissionStatus check(platform::Permissions& system) {
  PermissionStatus status;
  status.screen_recording = system.screen_capture_granted();
  status.accessibility = system.accessibility_trusted();
  status.input_monitoring = system.input_monitoring_access() == platform::Access::kGranted;
  return status;
}

json::Ordered to_ordered(const PermissionStatus& status) {
  json::Ordered out;
  out["screenRecording"] = status.screen_recording;
  out["accessibility"] = status.accessibility;
  out["inputMonitoring"] = status.input_monitoring;
  return out;
}

std::string to_json_text(const PermissionStatus& status) { return json::dump(to_ordered(status)); }

}  // namespace ordovane::permissions
