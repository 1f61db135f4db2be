// The wall clock of the capture program. Records carry whole milliseconds since 1970 UTC; the clock
// may jump (the user sets it back), and callers must live with negative differences.
// Called from the main thread; implementations must also tolerate the screenshot worker.
#pragma once

#include <cstdint>

namespace vistrel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970 times 1000, truncated toward zero.
  virtual int64_t now_ms() = 0;
};

}  // namespace vistrel::platform
