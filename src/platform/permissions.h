// The operating system's privacy permissions the main program needs (screen recording,
// accessibility, input monitoring), asked without ever prompting the user. One implementation per
// platform; on Linux a stand-in answers from the shared permission state file
// (common/permission_state.h).
// Free of shared state; any thread may call it.
#pragma once

namespace ordovane::platform {

// What the system says of one permission. Only input monitoring can tell denied from undetermined;
// the other two answer granted or not.
enum class Access { kGranted, kDenied, kUndetermined };

// Whether the program may capture the screen.
bool screen_capture_granted() noexcept;
// Whether the program is trusted to read and drive other applications' user interfaces.
bool accessibility_trusted() noexcept;
// The program's access to listen to input events.
Access input_monitoring_access() noexcept;

// The same checks, and the requests, as the one object the platform layer hands down
// (`Platform::permissions`): callers take it from whoever built them, and tests fake it. Every call
// asks the system afresh; nothing is cached. Implementations are safe from any thread.
class Permissions {
 public:
  virtual ~Permissions() = default;

  virtual bool screen_capture_granted() = 0;
  virtual bool accessibility_trusted() = 0;
  virtual Access input_monitoring_access() = 0;

  // Each asks the system to let the user grant the permission (it shows its prompt only while the
  // user has not decided) and answers whether it is granted when the call returns; the user's
  // answer may come later and shows in the next check.
  virtual bool request_screen_capture() = 0;
  virtual bool request_accessibility() = 0;
  virtual bool request_input_monitoring() = 0;
};

}  // namespace ordovane::platform
