// What the capture program reads of the desktop besides accessibility: the front application, the
// pointer, the screen list, the general pasteboard and its own executable. Called on the main
// thread; the pointer is also read by the screenshot worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/platform/geometry.h"

namespace vistrel::platform {

struct FrontApplication {
  std::optional<std::string> name;       // localized name
  std::optional<std::string> bundle_id;
  int32_t pid = 0;                       // what the accessibility calls take
  bool operator==(const FrontApplication&) const = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The frontmost application, or none.
  virtual std::optional<FrontApplication> front_application() = 0;
  // The pointer in global points with the origin at the bottom left of the primary screen.
  virtual Point mouse_location() = 0;
  // Frame (points) of the first screen of the system's screen list, or none when the list is empty.
  virtual std::optional<Rect> first_screen_frame() = 0;
  // The general pasteboard's change count; it grows by one with every change of its contents.
  virtual int64_t pasteboard_change_count() = 0;
  // The pasteboard's plain text, or none when it holds no text (an image, nothing).
  virtual std::optional<std::string> pasteboard_text() = 0;
  // The executable path the application bundle reports, or none.
  virtual std::optional<std::string> executable_path() = 0;
};

}  // namespace vistrel::platform
