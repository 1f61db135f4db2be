#include "capture/core/permission.h"

namespace vistrel::permission {

std::string accessibility(platform::Permissions& p) {
  return std::string(p.accessibility_trusted() ? kGranted : kDenied);
}

std::string screen_recording(platform::Permissions& p) {
  return std::string(p.screen_capture_allowed() ? kGranted : kDenied);
}

std::string input_monitoring(platform::Permissions& p) {
  switch (p.input_monitoring_access()) {
    case platform::kHidAccessGranted:
      return std::string(kGranted);
    case platform::kHidAccessDenied:
      return std::string(kDenied);
    default:
      return std::string(kUnknown);
  }
}

void request(platform::Permissions& p) {
  p.request_accessibility();
  p.request_screen_capture();
  p.request_input_monitoring();
}

std::string check_report(platform::Permissions& p) {
  std::string out = "accessibility=" + accessibility(p) + "\n";
  out += "screen_recording=" + screen_recording(p) + "\n";
  out += "input_monitoring=" + input_monitoring(p) + "\n";
  return out;
}

}  // namespace vistrel::permission
