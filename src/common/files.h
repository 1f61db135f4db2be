// Files that must never be seen half-written, and per-user files and folders created owner-only.
// Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace ordovane::files {

// Writes `data` under a temporary name in the same folder, syncs it, renames it over `path` and
// syncs the folder. The file is created with `mode` (owner-only by default).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Creates `path` and any missing parents; folders this creates are owner-only (0700).
Result<void> create_private_dirs(const std::filesystem::path& path);

// Creates `path` empty and owner-only (0600) when it does not exist; an existing file is left as it is.
Result<void> touch_private(const std::filesystem::path& path);

// The whole file; an error text when it cannot be read.
Result<std::string> read_all(const std::filesystem::path& path);

// Syncs a folder so a rename or removal inside it survives a crash.
Result<void> sync_dir(const std::filesystem::path& dir);

}  // namespace ordovane::files
