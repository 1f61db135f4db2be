// What the event tap and the global key monitor do with each event in record mode: which mouse
// and key events become which recorder operations, and the pause hot key. Listen-only: nothing
// here changes or drops an event. Main thread only.
#pragma once

#include <cstdint>

#include "capture/core/recorder.h"
#include "capture/platform/events.h"
#include "capture/platform/workspace.h"

namespace vistrel::tap {

// Left mouse down, right mouse down and key down.
inline constexpr uint64_t kEventMask = (uint64_t{1} << platform::kLeftMouseDown) |
                                       (uint64_t{1} << platform::kRightMouseDown) |
                                       (uint64_t{1} << platform::kKeyDown);

// The tap's callback. A pasteboard change is noticed here, at the next tapped event after it.
void on_event(Recorder& recorder, platform::Workspace& workspace, const platform::InputEvent& event);

// The global key monitor's handler: Control+Option+P pauses or resumes.
void on_monitored_key(Recorder& recorder, const platform::InputEvent& event);

}  // namespace vistrel::tap
