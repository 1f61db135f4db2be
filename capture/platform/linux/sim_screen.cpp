#include "capture/platform/linux/sim_screen.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vistrel::sim {
namespace {

using ordovane::fail;
using ordovane::Result;

// The pointer as drawn into a picture: a dark square with a light rim, so it shows on any colour.
constexpr int64_t kPointerSize = 12;

void draw_pointer(platform::Image& image, int64_t cx, int64_t cy) {
  for (int64_t y = cy; y < cy + kPointerSize; ++y) {
    for (int64_t x = cx; x < cx + kPointerSize; ++x) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      const bool rim = x == cx || y == cy || x == cx + kPointerSize - 1 || y == cy + kPointerSize - 1;
      uint8_t* px = &image.rgba[static_cast<size_t>((y * image.width + x) * 4)];
      px[0] = px[1] = px[2] = rim ? 0xf0 : 0x10;
      px[3] = 0xff;
    }
  }
}

}  // namespace

Result<std::vector<platform::Display>> SimScreenCapture::displays() {
  const auto& scenario = world_.scenario();
  if (scenario.screenshot.content_fails.strikes(world_.next_attempt(scenario.screenshot.content_fails))) {
    return fail("The user declined TCCs for application, window, display capture");
  }
  std::vector<platform::Display> out;
  for (const auto& d : scenario.displays) out.push_back({d.id, d.width, d.height});
  return out;
}

Result<platform::Image> SimScreenCapture::capture(const platform::Display& display, int64_t width, int64_t height,
                                                  bool shows_cursor) {
  const auto& scenario = world_.scenario();
  world_.log_call(fmt::format("capture {} {}x{}{}", display.id, width, height, shows_cursor ? " cursor" : ""));
  if (scenario.screenshot.capture_fails.strikes(world_.next_attempt(scenario.screenshot.capture_fails))) {
    return fail("Failed to capture the display");
  }
  auto spec = std::find_if(scenario.displays.begin(), scenario.displays.end(),
                           [&](const DisplaySpec& d) { return d.id == display.id; });
  if (spec == scenario.displays.end()) return fail(fmt::format("no display {}", display.id));
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    return fail(fmt::format("invalid capture size {}x{}", width, height));
  }
  platform::Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = spec->color[0];
    image.rgba[i + 1] = spec->color[1];
    image.rgba[i + 2] = spec->color[2];
    image.rgba[i + 3] = 0xff;
  }
  // The display at index i shows the screen at index i; the pointer is placed on it in proportion.
  const size_t index = static_cast<size_t>(spec - scenario.displays.begin());
  if (shows_cursor && index < scenario.screens.size()) {
    const auto& screen = scenario.screens[index];
    const platform::Point p = world_.pointer();
    if (screen.size.width > 0 && screen.size.height > 0) {
      const double fx = (p.x - screen.origin.x) / screen.size.width;
      const double fy = (p.y - screen.origin.y) / screen.size.height;
      draw_pointer(image, static_cast<int64_t>(std::floor(fx * static_cast<double>(width))),
                   static_cast<int64_t>(std::floor(fy * static_cast<double>(height))));
    }
  }
  return image;
}

// Bilinear sampling at pixel centres: the "medium" quality of the system's bitmap drawing.
std::optional<platform::Image> SimImaging::redraw(const platform::Image& image, int64_t width, int64_t height) {
  const auto& knob = world_.scenario().screenshot.redraw_fails;
  if (knob.strikes(world_.next_attempt(knob))) return std::nullopt;
  if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width * image.height * 4)) {
    return std::nullopt;
  }
  platform::Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
  const double sx = static_cast<double>(image.width) / static_cast<double>(width);
  const double sy = static_cast<double>(image.height) / static_cast<double>(height);
  for (int64_t y = 0; y < height; ++y) {
    const double fy = std::clamp((static_cast<double>(y) + 0.5) * sy - 0.5, 0.0, static_cast<double>(image.height - 1));
    const auto y0 = static_cast<int64_t>(fy);
    const int64_t y1 = std::min(y0 + 1, image.height - 1);
    const double wy = fy - static_cast<double>(y0);
    for (int64_t x = 0; x < width; ++x) {
      const double fx = std::clamp((static_cast<double>(x) + 0.5) * sx - 0.5, 0.0, static_cast<double>(image.width - 1));
      const auto x0 = static_cast<int64_t>(fx);
      const int64_t x1 = std::min(x0 + 1, image.width - 1);
      const double wx = fx - static_cast<double>(x0);
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int64_t px, int64_t py) {
          return static_cast<double>(image.rgba[static_cast<size_t>((py * image.width + px) * 4 + c)]);
        };
        const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
        const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
        out.rgba[static_cast<size_t>((y * width + x) * 4 + c)] =
            static_cast<uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

Result<std::string> SimImaging::encode_jpeg(const platform::Image& image, double quality) {
  const auto& knob = world_.scenario().screenshot.encode_fails;
  if (knob.strikes(world_.next_attempt(knob))) return fail("the image destination could not be finalized");
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width * image.height * 4)) {
    return fail("invalid image");
  }
  std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
  if (!encoder) return fail("the JPEG encoder could not be created");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  if (tjCompress2(encoder.get(), image.rgba.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGBA, &jpeg, &size, TJSAMP_420, std::max(q, 1), 0) != 0) {
    std::string reason = tjGetErrorStr2(encoder.get());
    tjFree(jpeg);
    return fail(reason);
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

}  // namespace vistrel::sim
