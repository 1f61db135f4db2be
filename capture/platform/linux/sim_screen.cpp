#include "capture/platform/linux/sim_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <thread>

#include "common/jpeg.h"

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

// The weights of one axis: output pixel o covers the source span [o·in/out, (o+1)·in/out), and each
// source pixel counts by the part of it inside that span. Weights are 8-bit fixed point and each
// output's weights add up to exactly 256 (rounded cumulatively), so no 16-bit sum can overflow. All
// outputs get the same number of taps, the short ones padded with zero weights, and the window is
// shifted left at the far edge so that every tap stays inside the row.
struct AxisTaps {
  int64_t taps = 0;
  std::vector<int64_t> first;    // first source index per output
  std::vector<uint16_t> weight;  // `taps` weights per output
};

constexpr int64_t kWeightOne = 256;

AxisTaps axis_taps(int64_t in, int64_t out) {
  AxisTaps axis;
  for (int64_t o = 0; o < out; ++o) {
    const int64_t lo = o * in, hi = (o + 1) * in;  // in units of 1/out of a source pixel
    axis.taps = std::max(axis.taps, (hi - 1) / out - lo / out + 1);
  }
  axis.first.resize(static_cast<size_t>(out));
  axis.weight.assign(static_cast<size_t>(out * axis.taps), 0);
  for (int64_t o = 0; o < out; ++o) {
    const int64_t lo = o * in, hi = (o + 1) * in;
    const int64_t needed_first = lo / out, needed_last = (hi - 1) / out;
    const int64_t first = std::max<int64_t>(0, std::min(needed_first, in - axis.taps));
    axis.first[static_cast<size_t>(o)] = first;
    int64_t covered = 0, given = 0;
    for (int64_t i = needed_first; i <= needed_last; ++i) {
      covered += std::min(hi, (i + 1) * out) - std::max(lo, i * out);
      const int64_t cumulative = covered * kWeightOne / in;
      axis.weight[static_cast<size_t>(o * axis.taps + (i - first))] = static_cast<uint16_t>(cumulative - given);
      given = cumulative;
    }
  }
  return axis;
}

using Lanes16 = uint16_t __attribute__((vector_size(16)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));

// Two output pixels of one row at a time, all four channels of both in one vector.
void reduce_row(const uint8_t* row, const AxisTaps& axis, int64_t out_width, uint8_t* out) {
  auto pixel_pair = [&](int64_t a, int64_t b) {
    Lanes16 sum = {128, 128, 128, 128, 128, 128, 128, 128};  // rounding
    const uint8_t* pa = row + axis.first[static_cast<size_t>(a)] * 4;
    const uint8_t* pb = row + axis.first[static_cast<size_t>(b)] * 4;
    const uint16_t* wa = &axis.weight[static_cast<size_t>(a * axis.taps)];
    const uint16_t* wb = &axis.weight[static_cast<size_t>(b * axis.taps)];
    for (int64_t k = 0; k < axis.taps; ++k, pa += 4, pb += 4) {
      Bytes8 bytes;
      std::memcpy(&bytes, pa, 4);
      std::memcpy(reinterpret_cast<uint8_t*>(&bytes) + 4, pb, 4);
      const Lanes16 weights = {wa[k], wa[k], wa[k], wa[k], wb[k], wb[k], wb[k], wb[k]};
      sum += __builtin_convertvector(bytes, Lanes16) * weights;
    }
    return __builtin_convertvector(sum >> 8, Bytes8);
  };
  int64_t x = 0;
  for (; x + 1 < out_width; x += 2) {
    const Bytes8 two = pixel_pair(x, x + 1);
    std::memcpy(out + x * 4, &two, 8);
  }
  if (x < out_width) {
    const Bytes8 two = pixel_pair(x, x);
    std::memcpy(out + x * 4, &two, 4);
  }
}

platform::Image area_resample(const platform::Image& image, int64_t width, int64_t height) {
  const AxisTaps rows = axis_taps(image.height, height);
  const AxisTaps columns = axis_taps(image.width, width);
  platform::Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
  const size_t row_bytes = static_cast<size_t>(image.width * 4);
  std::vector<uint16_t> sum(row_bytes);
  std::vector<uint8_t> reduced(row_bytes);
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* first = &image.rgba[static_cast<size_t>(rows.first[static_cast<size_t>(y)]) * row_bytes];
    const uint16_t* w = &rows.weight[static_cast<size_t>(y * rows.taps)];
    uint16_t* __restrict acc = sum.data();
    for (size_t i = 0; i < row_bytes; ++i) acc[i] = static_cast<uint16_t>(first[i] * w[0] + 128);
    for (int64_t k = 1; k < rows.taps; ++k) {
      if (w[k] == 0) continue;
      const uint8_t* __restrict src = first + static_cast<size_t>(k) * row_bytes;
      const uint16_t weight = w[k];
      for (size_t i = 0; i < row_bytes; ++i) acc[i] = static_cast<uint16_t>(acc[i] + src[i] * weight);
    }
    uint8_t* __restrict line = reduced.data();
    for (size_t i = 0; i < row_bytes; ++i) line[i] = static_cast<uint8_t>(acc[i] >> 8);
    reduce_row(line, columns, width, &out.rgba[static_cast<size_t>(y * width * 4)]);
  }
  return out;
}

}  // namespace

Result<std::vector<platform::Display>> SimScreenCapture::displays() {
  constexpr std::string_view kDeclined = "The user declined TCCs for application, window, display capture";
  if (!permissions_.screen_capture_allowed()) return fail(std::string(kDeclined));
  const auto& scenario = world_.scenario();
  if (scenario.screenshot.content_fails.strikes(world_.next_attempt(scenario.screenshot.content_fails))) {
    return fail(std::string(kDeclined));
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
  auto scripted = std::find_if(scenario.displays.begin(), scenario.displays.end(),
                           [&](const ScenarioDisplay& d) { return d.id == display.id; });
  if (scripted == scenario.displays.end()) return fail(fmt::format("no display {}", display.id));
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    return fail(fmt::format("invalid capture size {}x{}", width, height));
  }
  platform::Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = scripted->color[0];
    image.rgba[i + 1] = scripted->color[1];
    image.rgba[i + 2] = scripted->color[2];
    image.rgba[i + 3] = 0xff;
  }
  // The display at index i shows the screen at index i; the pointer is placed on it in proportion.
  const size_t index = static_cast<size_t>(scripted - scenario.displays.begin());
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
  // A slow capture service: the picture arrives late (real time, on the worker's thread).
  if (scenario.screenshot.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scenario.screenshot.delay_ms));
  return image;
}

// Area averaging, the "medium" quality of the system's bitmap drawing for reductions: each output
// pixel is the mean of the source pixels it covers, weighted by how much of each it covers. Rows are
// reduced vertically first (contiguous, so the loop vectorises), then each row horizontally.
std::optional<platform::Image> SimImaging::redraw(const platform::Image& image, int64_t width, int64_t height) {
  const auto& knob = world_.scenario().screenshot.redraw_fails;
  if (knob.strikes(world_.next_attempt(knob))) return std::nullopt;
  if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width * image.height * 4)) {
    return std::nullopt;
  }
  return area_resample(image, width, height);
}

Result<std::string> SimImaging::encode_jpeg(const platform::Image& image, double quality) {
  const auto& knob = world_.scenario().screenshot.encode_fails;
  const auto& create_knob = world_.scenario().screenshot.encoder_create_fails;
  if (create_knob.strikes(world_.next_attempt(create_knob))) return fail("the image destination could not be created");
  if (knob.strikes(world_.next_attempt(knob))) return fail("the image destination could not be finalized");
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (image.width > kIntMax || image.height > kIntMax) return fail("invalid image");
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  return ordovane::jpeg::encode(std::as_bytes(std::span(image.rgba)), static_cast<int>(image.width),
                                static_cast<int>(image.height), ordovane::jpeg::Layout::rgba, q);
}

}  // namespace vistrel::sim
