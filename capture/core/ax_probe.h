// The accessibility probe: what the user works on, read through the accessibility interface — the
// element under the pointer (an AXTarget), the title of the front window and the address shown in
// its web content. Every lookup answers or gives none; nothing is reported or logged. Messaging
// time-outs (0.3 s for the element lookup, 0.2 s per application) and walk limits keep each lookup
// short, because the recorder calls it on the main thread while an event is handled. Each text it
// reads from the screen is cut to a bound (a text view's value is its whole text), so that a record
// holding them always fits a frame.
//
// Stateless apart from the interface it reads; no element is kept between calls. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/core/records.h"
#include "capture/platform/accessibility.h"

namespace vistrel {

class AXProbe {
 public:
  static constexpr float kLookupTimeout = 0.3f;       // on the system-wide element
  static constexpr float kApplicationTimeout = 0.2f;  // on each application element made here
  static constexpr int kMaxAncestors = 20;            // the element itself and 19 above it
  static constexpr size_t kNearbyChildren = 8;
  static constexpr size_t kNearbyTexts = 6;
  static constexpr int kMaxExamined = 400;             // address search
  static constexpr int kMaxExpandedDepth = 11;         // children followed only from here up

  // Bounds of the texts read from the screen, in characters (code points). Role, subrole,
  // identifier, role description and each role of the path are names; help, window titles and
  // each nearby text are texts.
  static constexpr size_t kMaxNameLength = 100;
  static constexpr size_t kMaxTextLength = 250;
  static constexpr size_t kMaxLabelLength = 2000;
  static constexpr size_t kMaxUrlLength = 2048;

  explicit AXProbe(platform::Accessibility& accessibility) : ax_(accessibility) {}

  // A non-empty text as itself, a number (Booleans too) as its decimal text; else none.
  std::optional<std::string> str(const platform::ElementRef& element, std::string_view attribute);
  // The attribute's value when it is an element.
  platform::ElementRef element_attr(const platform::ElementRef& element, std::string_view attribute);
  // "AXChildren" when it is a list of elements; else empty.
  std::vector<platform::ElementRef> children(const platform::ElementRef& element);
  // A secure text field, by subrole or role. Its value is never read.
  bool is_secure(const platform::ElementRef& element);
  // [x, y, width, height] in global points (origin top left), from "AXPosition" and "AXSize".
  std::optional<std::array<double, 4>> frame(const platform::ElementRef& element);

  // The element at `point` (global points, origin top left), found through the system-wide element
  // whatever application is in front; none when there is none or the lookup fails. `pid` is the
  // front application's, which the lookup does not need. Every text in it is bounded.
  std::optional<AXTarget> element_at(platform::Point point, std::optional<int32_t> pid);
  // "AXTitle" of the focused, else the main, window of the application (bounded as a text).
  std::optional<std::string> front_window_title(int32_t pid);
  // The address of the first web area met breadth-first in that window (bounded).
  std::optional<std::string> front_url(int32_t pid);

 private:
  // The focused, else the main, window of a fresh application element (time-out set).
  platform::ElementRef front_window(int32_t pid);

  platform::Accessibility& ax_;
};

}  // namespace vistrel
