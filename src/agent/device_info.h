// The computer's name as the user sees it, for the heartbeat and the page's device connection.
// Runs the platform's computer-name tool on every call (nothing cached); safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "platform/system_tools.h"

namespace ordovane::device_info {

// A hung tool must not stop the heartbeat for good: its run is bounded by this.
inline constexpr std::chrono::seconds kToolTimeout{5};

// Never empty, never fails: "Mac" when the tool cannot start, fails, prints only blanks or runs
// longer than `bound` (then it is killed).
std::string hostname(const platform::ToolCommand& tool = platform::default_system_tools().computer_name,
                     std::chrono::milliseconds bound = kToolTimeout);

}  // namespace ordovane::device_info
