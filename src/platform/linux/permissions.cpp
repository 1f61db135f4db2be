// Linux stand-in: every check reads the shared permission state file afresh, so a request written by
// another process, or by a test, counts at the very next check.
#include "platform/permissions.h"

#include "common/log.h"
#include "platform/permission_state.h"

namespace ordovane::platform {
namespace {

// An unreadable or malformed file grants nothing, and says why.
permission_state::PermissionState current() noexcept {
  try {
    auto state = permission_state::load(permission_state::state_file_path());
    if (state) return *state;
    log::linef("permission state unreadable, nothing granted: {}", state.error());
  } catch (const std::exception& e) {
    log::linef("permission state unreadable, nothing granted: {}", e.what());
  }
  return {Access::kUndetermined, Access::kUndetermined, Access::kUndetermined};
}

}  // namespace

bool screen_capture_granted() noexcept { return current().screen_recording == Access::kGranted; }

bool accessibility_trusted() noexcept { return current().accessibility == Access::kGranted; }

Access input_monitoring_access() noexcept { return current().input_monitoring; }

}  // namespace ordovane::platform
