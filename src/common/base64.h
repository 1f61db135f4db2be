// Standard base64 (RFC 4648, with padding) over OpenSSL, for signatures, keys and binary payloads
// carried in text. Thread-safe: no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ordovane::base64 {

std::string encode(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of four, padding only at the end;
// no white space. Nothing when the text is not such base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace ordovane::base64
