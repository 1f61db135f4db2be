// Semantic versions (2.0.0) as the updater compares them: major, minor, patch, then pre-release
// identifiers; build metadata is kept for display and ignored in comparisons. Pure values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ordovane::framework::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // "rc.1" → {"rc", "1"}
  std::string build;             // after "+", without it

  // Precedence order; versions that differ only in build metadata are equivalent.
  std::weak_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

  std::string to_string() const;
};

// Strict: three numbers without leading zeros, optional "-pre" and "+build" of dot-separated
// identifiers of [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
Result<Version> parse(std::string_view text);

}  // namespace ordovane::framework::semver
