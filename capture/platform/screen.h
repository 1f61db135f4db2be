// Screen pictures: the displays the capture service lists, one picture of a display with the
// pointer drawn in, redrawing at another size and JPEG encoding. Called from the screenshot worker
// thread while the main thread waits for it; one capture at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vistrel::platform {

// 8-bit RGBA, rows from top to bottom, `width * 4` bytes per row, no padding.
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgba;
};

// A display as the capture service reports it; width and height are what a whole-display picture
// is configured with.
struct Display {
  uint32_t id = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Display&) const = default;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The current shareable content's displays, in the service's order (desktop windows included,
  // on-screen windows only); an error text when the content cannot be read.
  virtual ordovane::Result<std::vector<Display>> displays() = 0;
  // One picture of the whole display, `width` × `height`, no window excluded, the pointer drawn in
  // when `shows_cursor`; an error text when the capture fails.
  virtual ordovane::Result<Image> capture(const Display& display, int64_t width, int64_t height, bool shows_cursor) = 0;
};

class Imaging {
 public:
  virtual ~Imaging() = default;
  // `image` drawn into a new device-RGB bitmap of `width` × `height` with medium interpolation;
  // none when the bitmap or the image from it cannot be made.
  virtual std::optional<Image> redraw(const Image& image, int64_t width, int64_t height) = 0;
  // One JPEG image at the lossy quality (0 to 1); an error text when the encoder cannot be created
  // or finished.
  virtual ordovane::Result<std::string> encode_jpeg(const Image& image, double quality) = 0;
};

}  // namespace vistrel::platform
