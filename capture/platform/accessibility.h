// The accessibility interface as the capture program's probe uses it: elements, their typed
// attribute values, messaging time-outs and the element under a point. Every call may fail (an
// application that does not answer in time, a missing attribute, refused access); failures and
// "no value" both come back as none. Called on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/platform/geometry.h"

namespace vistrel::platform {

// An accessibility element reference; opaque to the caller. A null ElementRef means "none".
class Element {
 public:
  virtual ~Element() = default;
};
using ElementRef = std::shared_ptr<const Element>;

// An address value (not a text): its absolute form.
struct AXUrl {
  std::string absolute;
  bool operator==(const AXUrl&) const = default;
};

// A value of a type the probe never reads (a range, an attributed text, …); `type` names it.
struct AXUnknown {
  std::string type;
  bool operator==(const AXUnknown&) const = default;
};

// One attribute value. Numbers keep their kind: a Boolean, an integer or a floating-point number.
struct AXValue {
  using List = std::vector<AXValue>;
  std::variant<std::string, bool, int64_t, double, ElementRef, List, Point, Size, AXUrl, AXUnknown> value;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  virtual ElementRef system_wide() = 0;
  virtual ElementRef application(int32_t pid) = 0;
  // Bounds every later exchange with `element` (for the system-wide element: with any application).
  virtual void set_messaging_timeout(const ElementRef& element, float seconds) = 0;
  // The element at a global position (points, origin top left) as seen from `element`; null when
  // the lookup fails or finds nothing. The coordinates are single precision, as the system takes them.
  virtual ElementRef element_at_position(const ElementRef& element, float x, float y) = 0;
  // The attribute's value; none when the copy fails or there is no value.
  virtual std::optional<AXValue> copy_attribute(const ElementRef& element, std::string_view attribute) = 0;
};

}  // namespace vistrel::platform
