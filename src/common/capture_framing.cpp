#include "common/capture_framing.h"

#include <limits>

namespace ordovane::capture_framing {
namespace {

void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

uint32_t get_be32(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

}  // namespace

std::optional<Header> decode_header(std::string_view bytes) {
  if (bytes.size() != kHeaderLength) return std::nullopt;
  return Header{get_be32(bytes.substr(0, 4)), get_be32(bytes.substr(4, 4))};
}

std::optional<std::string> encode_header(size_t json_length, size_t payload_length) {
  constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (json_length > kMax32 || payload_length > kMax32) return std::nullopt;
  std::string header;
  header.reserve(kHeaderLength);
  put_be32(header, static_cast<uint32_t>(json_length));
  put_be32(header, static_cast<uint32_t>(payload_length));
  return header;
}

std::optional<std::string> encode_frame(std::string_view json_text, std::string_view payload) {
  auto frame = encode_header(json_text.size(), payload.size());
  if (!frame) return std::nullopt;
  frame->reserve(kHeaderLength + json_text.size() + payload.size());
  frame->append(json_text);
  frame->append(payload);
  return frame;
}

}  // namespace ordovane::capture_framing
