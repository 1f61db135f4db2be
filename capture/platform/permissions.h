// The three privacy permissions the capture program needs, as the system answers them. Every call
// asks afresh; nothing is cached. Called on the main thread only.
#pragma once

#include <cstdint>

namespace vistrel::platform {

// Access types of the input-monitoring check, as the system numbers them. Other values can occur
// and must be read as "unknown" by the caller.
inline constexpr int64_t kHidAccessGranted = 0;
inline constexpr int64_t kHidAccessDenied = 1;
inline constexpr int64_t kHidAccessUnknown = 2;

class Permissions {
 public:
  virtual ~Permissions() = default;

  // Whether the process is a trusted accessibility client.
  virtual bool accessibility_trusted() = 0;
  // Whether screen capture is allowed, without prompting.
  virtual bool screen_capture_allowed() = 0;
  // The raw access type of the input-monitoring check for listening to input events.
  virtual int64_t input_monitoring_access() = 0;

  // Each asks the system to prompt the user and returns at once; the answer comes later, if ever.
  virtual void request_accessibility() = 0;
  virtual void request_screen_capture() = 0;
  virtual void request_input_monitoring() = 0;
};

}  // namespace vistrel::platform
