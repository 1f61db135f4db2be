// Linux stand-in: every check reads the shared permission state file afresh, so a request written by
// another process, or by a test, counts at the very next check. A file that cannot be used grants
// nothing (and says why on standard error).
#include "platform/permissions.h"

#include "common/permission_state.h"

namespace ordovane::platform {
namespace {

namespace ps = permission_state;

ps::States current() noexcept {
  try {
    return ps::current(ps::file_path());
  } catch (...) {
    return ps::kUnusable;  // not even the path could be made
  }
}

Access access(ps::State state) {
  switch (state) {
    case ps::State::granted:
      return Access::kGranted;
    case ps::State::denied:
      return Access::kDenied;
    case ps::State::undetermined:
      break;
  }
  return Access::kUndetermined;
}

}  // namespace

bool screen_capture_granted() noexcept { return current().screen_recording == ps::State::granted; }

bool accessibility_trusted() noexcept { return current().accessibility == ps::State::granted; }

Access input_monitoring_access() noexcept { return access(current().input_monitoring); }

}  // namespace ordovane::platform
