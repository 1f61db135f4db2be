#include "platform/permissions.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/hidsystem/IOHIDLib.h>

namespace ordovane::platform {

bool screen_capture_granted() noexcept { return CGPreflightScreenCaptureAccess(); }

bool accessibility_trusted() noexcept { return AXIsProcessTrusted(); }

Access input_monitoring_access() noexcept {
  switch (IOHIDCheckAccess(kIOHIDRequestTypeListenEvent)) {
    case kIOHIDAccessTypeGranted:
      return Access::kGranted;
    case kIOHIDAccessTypeDenied:
      return Access::kDenied;
    default:
      return Access::kUndetermined;
  }
}

}  // namespace ordovane::platform
