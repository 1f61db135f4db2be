// Input as the capture program sees it: a listen-only event tap on the session's events and a
// global key-down monitor. Both deliver on the main loop, one event at a time; neither can change
// or drop an event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vistrel::platform {

// Event types as the system numbers them; the tap mask has bit `1 << type` for each.
inline constexpr int64_t kLeftMouseDown = 1;
inline constexpr int64_t kRightMouseDown = 3;
inline constexpr int64_t kKeyDown = 10;

// Modifier bits of the event flags.
inline constexpr uint64_t kFlagShift = 1ull << 17;
inline constexpr uint64_t kFlagControl = 1ull << 18;
inline constexpr uint64_t kFlagOption = 1ull << 19;
inline constexpr uint64_t kFlagCommand = 1ull << 20;

struct InputEvent {
  int64_t type = 0;
  int64_t click_state = 0;   // mouse events: 1 for a single click, 2 for a double click, …
  int64_t key_code = 0;      // key events: the virtual key code
  uint64_t flags = 0;
  // Key events: the characters the key produces under the current layout (UTF-8, possibly empty,
  // not yet cut to any buffer size), and those ignoring modifiers except Shift.
  std::string characters;
  std::string characters_ignoring_modifiers;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Creates the listen-only tap for the event types in `mask`, adds it to the main loop and enables
  // it; false when the tap cannot be made. `callback` runs on the main loop for each event.
  virtual bool create_tap(uint64_t mask, std::function<void(const InputEvent&)> callback) = 0;
  // Adds a global monitor of key-down events; it stays installed for the life of the process.
  virtual void add_key_down_monitor(std::function<void(const InputEvent&)> handler) = 0;
};

}  // namespace vistrel::platform
