#include "common/capture_framing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ordovane {
namespace {

namespace framing = capture_framing;

TEST(CaptureFraming, HeaderIsTwoBigEndianLengths) {
  const std::string bytes("\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 8);
  EXPECT_EQ(framing::encode_header(0x01020304, 0xA0B0C0D0), bytes);
  EXPECT_EQ(framing::decode_header(bytes), (framing::Header{0x01020304, 0xA0B0C0D0}));
  EXPECT_EQ(framing::decode_header(std::string(8, '\xff')),
            (framing::Header{std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()}));
  // Only exactly eight bytes are a header: a reader that got fewer has a torn frame.
  EXPECT_EQ(framing::decode_header(bytes.substr(0, 7)), std::nullopt);
  EXPECT_EQ(framing::decode_header(bytes + "x"), std::nullopt);
}

TEST(CaptureFraming, LengthsBeyondThirtyTwoBitsCannotBeFramed) {
  constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
  EXPECT_TRUE(framing::encode_header(kMax32, kMax32).has_value());
  EXPECT_FALSE(framing::encode_header(1, kMax32 + 1).has_value());
  EXPECT_FALSE(framing::encode_header(kMax32 + 1, 0).has_value());
}

TEST(CaptureFraming, BothLimitsAreInclusive) {
  struct Case {
    uint32_t json, payload;
    bool json_fits, payload_fits;
  };
  const Case cases[] = {
      {0, 0, true, true},
      {65'536, 8'388'608, true, true},
      {65'537, 8'388'608, false, true},
      {65'536, 8'388'609, true, false},
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), false, false},
  };
  for (const auto& c : cases) {
    const framing::Header header{c.json, c.payload};
    EXPECT_EQ(header.json_fits(), c.json_fits) << c.json;
    EXPECT_EQ(header.payload_fits(), c.payload_fits) << c.payload;
  }
}

TEST(CaptureFraming, FrameIsHeaderTextAndPayloadAndReadsBack) {
  const std::string json = R"({"type":"frame"})";
  const std::string payload("\xff\xd8\x00\xff\xd9", 5);
  const auto frame = framing::encode_frame(json, payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x00\x00\x00\x10\x00\x00\x00\x05", 8) + json + payload);
  const auto header = framing::decode_header(std::string_view(*frame).substr(0, framing::kHeaderLength));
  ASSERT_TRUE(header);
  EXPECT_EQ(frame->substr(framing::kHeaderLength, header->json_length), json);
  EXPECT_EQ(frame->substr(framing::kHeaderLength + header->json_length), payload);

  // A fake may send what a reader must refuse: the limits are the reader's to apply.
  const auto oversized = framing::encode_frame(std::string(framing::kMaxJsonLength + 1, ' '));
  ASSERT_TRUE(oversized);
  EXPECT_FALSE(framing::decode_header(oversized->substr(0, framing::kHeaderLength))->json_fits());
  EXPECT_EQ(framing::encode_frame(R"({"type":"permit"})"), std::string("\0\0\0\x11\0\0\0\0", 8) + R"({"type":"permit"})");
}

}  // namespace
}  // namespace ordovane
