// Every screenshot is reduced to a longer edge of 2048 pixels and encoded as JPEG on the capture
// program's worker while its main thread waits; this measures those two steps for a Retina-sized
// and a full-HD picture (goal: under 25 ms for 2880×1800 on one core).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "capture/core/screen_shooter.h"
#include "capture/platform/linux/sim_platform.h"

namespace {

// Something like a desktop: a light page with rows of dark, glyph-sized marks and a coloured bar,
// so the encoder meets both flat areas and fine detail.
vistrel::platform::Image desktop_picture(int64_t width, int64_t height) {
  vistrel::platform::Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
  uint32_t noise = 0x2545f491;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* px = &image.rgba[static_cast<size_t>((y * width + x) * 4)];
      uint8_t r = 0xf4, g = 0xf4, b = 0xf6;
      if (y < height / 20) {
        r = static_cast<uint8_t>(0x30 + x * 0x60 / width), g = 0x50, b = 0x90;
      } else if ((y / 16) % 3 != 2 && (x / 9) % 7 != 6) {
        noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
        if ((noise & 3) == 0) r = g = b = static_cast<uint8_t>(0x20 + (noise >> 24) % 0x40);
      }
      px[0] = r, px[1] = g, px[2] = b, px[3] = 0xff;
    }
  }
  return image;
}

void BM_ReduceAndEncode(benchmark::State& state) {
  vistrel::sim::SimPlatform sim(vistrel::sim::quiet_desktop(), std::nullopt);
  auto& imaging = sim.platform().imaging;
  const auto picture = desktop_picture(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    vistrel::platform::Image copy = picture;
    state.ResumeTiming();
    auto reduced = vistrel::downscale(imaging, std::move(copy), vistrel::kMaxPictureEdge);
    auto jpeg = imaging.encode_jpeg(reduced, vistrel::kJpegQuality);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_ReduceAndEncode)->Args({2880, 1800})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
