// Random identifiers: version-4 UUIDs (libuuid), hyphenated. Thread-safe.
#pragma once

#include <string>

namespace ordovane::ids {

// Lower-case hyphenated, 36 characters: segments, work events, jobs and frames.
std::string uuid_v4();
// Upper-case hyphenated: the capture program's episode identifiers.
std::string uuid_v4_upper();

}  // namespace ordovane::ids
