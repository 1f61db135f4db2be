// JPEG through libjpeg-turbo for both programs: the capture program's screenshots and the upload
// service's re-encoding of old frames. Baseline JPEG with 4:2:0 chroma, so a picture encodes to the
// same bytes whichever program asks. Keeps no state; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ordovane::jpeg {

// How the pixels given to `encode` are laid out: 8 bits a channel, rows top to bottom, no padding.
enum class Layout { rgb, rgba };

// An image decoded to 8-bit RGB (alpha dropped).
struct RgbImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 3 bytes, rows top to bottom
};

// `width` × `height` pixels of `layout` as a JPEG at `quality` (clamped to 1…100). Errors: "invalid
// image" when the sizes do not agree, or the encoder's own text.
Result<std::string> encode(std::span<const std::byte> pixels, int width, int height, Layout layout, int quality);
Result<std::string> encode(const RgbImage& image, int quality);

// A JPEG decoded; an error text when it is not one.
Result<RgbImage> decode(std::string_view bytes);

}  // namespace ordovane::jpeg
