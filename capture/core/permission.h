// The capture program's three privacy permissions as texts: "granted", "denied" and, for input
// monitoring only, "unknown". Every call asks the platform afresh. Used by the entry point for
// "--check", "--request" and the permission gate of record mode; main thread only.
#pragma once

#include <string>
#include <string_view>

#include "capture/platform/permissions.h"

namespace vistrel::permission {

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUnknown = "unknown";

std::string accessibility(platform::Permissions& permissions);
std::string screen_recording(platform::Permissions& permissions);
// Access type 0 is granted, 1 denied, anything else unknown (the user has not been asked).
std::string input_monitoring(platform::Permissions& permissions);

// Asks for all three (accessibility, screen recording, input monitoring) and returns at once.
void request(platform::Permissions& permissions);

// The report: "accessibility=…", "screen_recording=…", "input_monitoring=…", each line ending in a
// line feed, each state read as its line is built.
std::string check_report(platform::Permissions& permissions);

}  // namespace vistrel::permission
