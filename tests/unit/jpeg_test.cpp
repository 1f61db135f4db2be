#include "common/jpeg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace ordovane {
namespace {

// 16 × 8 pixels: a red left half and a blue right half, with alpha 0 where the layout has one, so a
// layout read with the wrong stride shows as the wrong colours.
std::vector<uint8_t> halves(jpeg::Layout layout) {
  const int channels = layout == jpeg::Layout::rgba ? 4 : 3;
  std::vector<uint8_t> pixels;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      pixels.insert(pixels.end(), {uint8_t(x < 8 ? 220 : 20), 30, uint8_t(x < 8 ? 20 : 220)});
      if (channels == 4) pixels.push_back(0);
    }
  }
  return pixels;
}

TEST(Jpeg, BothLayoutsRoundTripToTheirColours) {
  for (auto layout : {jpeg::Layout::rgb, jpeg::Layout::rgba}) {
    const auto pixels = halves(layout);
    auto encoded = jpeg::encode(std::as_bytes(std::span(pixels)), 16, 8, layout, 90);
    ASSERT_TRUE(encoded) << encoded.error();
    auto decoded = jpeg::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, 16);
    ASSERT_EQ(decoded->height, 8);
    ASSERT_EQ(decoded->pixels.size(), size_t{16} * 8 * 3);
    const auto at = [&](int x, int y, int channel) {
      return static_cast<uint8_t>(decoded->pixels[static_cast<size_t>((y * 16 + x) * 3 + channel)]);
    };
    EXPECT_NEAR(at(2, 4, 0), 220, 12);
    EXPECT_NEAR(at(2, 4, 2), 20, 12);
    EXPECT_NEAR(at(13, 4, 0), 20, 12);
    EXPECT_NEAR(at(13, 4, 2), 220, 12);
  }
}

TEST(Jpeg, RefusalsAndQualityBounds) {
  const auto rgb = halves(jpeg::Layout::rgb);
  const auto bytes = std::as_bytes(std::span(rgb));
  struct Case {
    const char* name;
    int width;
    int height;
    jpeg::Layout layout;
  };
  const Case refused[] = {
      {"rgb read as rgba", 16, 8, jpeg::Layout::rgba},
      {"too few pixels", 17, 8, jpeg::Layout::rgb},
      {"no width", 0, 8, jpeg::Layout::rgb},
      {"negative height", 16, -8, jpeg::Layout::rgb},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(jpeg::encode(bytes, c.width, c.height, c.layout, 90), fail("invalid image")) << c.name;
  }

  // Out-of-range qualities are the nearest bound, not a failure.
  const auto at = [&](int quality) { return jpeg::encode(bytes, 16, 8, jpeg::Layout::rgb, quality).value(); };
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(250), at(100));
  EXPECT_NE(at(1), at(100));

  for (std::string_view not_jpeg : {"", "GIF89a", "\xFF\xD8\xFF"}) {
    EXPECT_FALSE(jpeg::decode(not_jpeg)) << not_jpeg.size();
  }
}

}  // namespace
}  // namespace ordovane
