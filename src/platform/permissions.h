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

}  // namespace ordovane::platform
