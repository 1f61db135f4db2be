// The framing of the capture stream, the one channel from the capture program to the main program:
// the contract both ends follow, kept once. A frame is an 8-byte header (JSON length, then payload
// length, each unsigned 32-bit big-endian), the JSON text of one message, then the payload (a JPEG
// for "frame" messages, empty otherwise); frames follow each other with no separator. Each "permit"
// message is answered by exactly one byte on the capture program's standard input.
//
// The capture program's stream writer builds frames with it, the main program's stream reader
// decodes and checks them, and the tests' fakes of either end encode and decode with it too.
// Plain functions and constants; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ordovane::capture_framing {

inline constexpr size_t kHeaderLength = 8;
// The largest JSON text and payload a reader accepts (both inclusive). Beyond the JSON limit the
// reader ends the stream; beyond the payload limit it skips the payload and counts a loss.
inline constexpr uint32_t kMaxJsonLength = 65'536;
inline constexpr uint32_t kMaxPayloadLength = 8'388'608;

// The "type" of each message.
inline constexpr std::string_view kPermit = "permit";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kFocus = "focus";
inline constexpr std::string_view kFrame = "frame";
inline constexpr std::string_view kLoss = "loss";
inline constexpr std::string_view kFinish = "finish";

// The answer to a "permit" question. Only `allowed` is yes: the capture program takes any other
// byte, and the end of its input, for no.
enum class PermitReply : uint8_t { refused = 0x00, allowed = 0x01 };

struct Header {
  uint32_t json_length = 0;
  uint32_t payload_length = 0;

  bool json_fits() const { return json_length <= kMaxJsonLength; }
  bool payload_fits() const { return payload_length <= kMaxPayloadLength; }
  bool operator==(const Header&) const = default;
};

// The header from its 8 bytes; none when `bytes` is not exactly 8 bytes long.
std::optional<Header> decode_header(std::string_view bytes);

// The 8 bytes for two lengths; none when either does not fit 32 bits.
std::optional<std::string> encode_header(size_t json_length, size_t payload_length);

// A whole frame: header, JSON text, payload. None when a length does not fit 32 bits; the limits
// are not applied, so a fake can also send what a reader must refuse.
std::optional<std::string> encode_frame(std::string_view json_text, std::string_view payload = {});

}  // namespace ordovane::capture_framing
