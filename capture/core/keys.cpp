#include "capture/core/keys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "capture/platform/events.h"

namespace vistrel::keys {
namespace {

// The macOS virtual key codes of these letter keys in their ANSI positions.
constexpr std::array<std::pair<int64_t, const char*>, 13> kNames{{
    {0, "a"},
    {1, "s"},
    {3, "f"},
    {6, "z"},
    {7, "x"},
    {8, "c"},
    {9, "v"},
    {12, "q"},
    {13, "w"},
    {15, "r"},
    {17, "t"},
    {35, "p"},
    {45, "n"},
}};

constexpr size_t kMaxUnits = 4;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length in bytes of the UTF-8 sequence starting with `lead`; 0 for a byte that cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string key_name(int64_t code) {
  for (const auto& [key, name] : kNames) {
    if (key == code) return name;
  }
  return fmt::format("key{}", code);
}

std::string key_characters(std::string_view produced) {
  // The platform hands over valid UTF-8; a broken byte counts as one unit and is replaced.
  std::string out;
  size_t units = 0;
  size_t i = 0;
  while (i < produced.size() && units < kMaxUnits) {
    size_t length = sequence_length(static_cast<unsigned char>(produced[i]));
    if (length == 0 || i + length > produced.size()) {
      out.append(kReplacement);
      ++units;
      ++i;
      continue;
    }
    size_t needed = length == 4 ? 2 : 1;
    if (units + needed > kMaxUnits) {
      // Only the high surrogate fits; it cannot stand alone as text.
      out.append(kReplacement);
      break;
    }
    out.append(produced.substr(i, length));
    units += needed;
    i += length;
  }
  return out;
}

bool is_pause_key(uint64_t flags, std::string_view characters_ignoring_modifiers) {
  return (flags & platform::kFlagControl) != 0 && (flags & platform::kFlagOption) != 0 &&
         characters_ignoring_modifiers == "p";
}

}  // namespace vistrel::keys
