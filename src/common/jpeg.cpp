#include "common/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace ordovane::jpeg {
namespace {

using Handle = std::unique_ptr<void, int (*)(tjhandle)>;

}  // namespace

Result<std::string> encode(std::span<const std::byte> pixels, int width, int height, Layout layout, int quality) {
  const size_t channels = layout == Layout::rgba ? 4 : 3;
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * channels) {
    return fail("invalid image");
  }
  Handle encoder(tjInitCompress(), tjDestroy);
  if (!encoder) return fail("the JPEG encoder could not be created");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), reinterpret_cast<const unsigned char*>(pixels.data()), width, 0, height,
                  layout == Layout::rgba ? TJPF_RGBA : TJPF_RGB, &jpeg, &size, TJSAMP_420, std::clamp(quality, 1, 100),
                  0) != 0) {
    std::string reason = tjGetErrorStr2(encoder.get());
    tjFree(jpeg);
    return fail(reason);
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

Result<std::string> encode(const RgbImage& image, int quality) {
  return encode(std::as_bytes(std::span(image.pixels)), image.width, image.height, Layout::rgb, quality);
}

Result<RgbImage> decode(std::string_view bytes) {
  Handle decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return fail("the JPEG decoder could not be created");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return fail(tjGetErrorStr2(decoder.get()));
  }
  if (width <= 0 || height <= 0) return fail("empty image");
  RgbImage image{width, height, std::string(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, '\0')};
  if (tjDecompress2(decoder.get(), data, size, reinterpret_cast<unsigned char*>(image.pixels.data()), width, 0, height,
                    TJPF_RGB, 0) != 0) {
    return fail(tjGetErrorStr2(decoder.get()));
  }
  return image;
}

}  // namespace ordovane::jpeg
