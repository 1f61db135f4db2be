// Installing a verified update archive: a .tar.gz that holds exactly the program's executables,
// each once, as regular files at the top level (no folders, paths, links or devices). The archive
// is read through fully before anything is written; the new files are then staged in a folder
// beside the install folder, synced, and renamed over the old ones, which are put back if a rename
// fails. Called by the updater on a task thread, under its install lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ordovane::framework::update_archive {

struct Target {
  std::filesystem::path dir;             // the install folder, where the executables are
  std::vector<std::string> executables;  // the names the archive must hold, each once
  size_t max_unpacked_bytes = 0;         // all entries together
};

// Every file the archive holds, or the reason it is refused; nothing is written.
Result<void> check(std::string_view tar_gz, const Target& target);

// Checks, stages and renames into place. On failure the install folder is as it was.
Result<void> install(std::string_view tar_gz, const Target& target);

}  // namespace ordovane::framework::update_archive
