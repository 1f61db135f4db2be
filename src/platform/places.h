// Where the main program finds its own files and keeps the user's: the folder of its executable (the
// outside helper and the capture program sit next to it) and the user's base folders for data
// (databases, caches) and for settings. Each module adds its own folder name below a base. Asked at
// start-up and by the modules that open files; implementations are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace ordovane::platform {

class Places {
 public:
  virtual ~Places() = default;
  // The running program's executable, and the folder that holds it.
  virtual Result<std::filesystem::path> executable_path() = 0;
  Result<std::filesystem::path> executable_dir() {
    auto exe = executable_path();
    if (!exe) return exe;
    if (!exe->has_parent_path()) return fail("failed to resolve executable directory");
    return exe->parent_path();
  }
  // The user's base folder for data files; none when the environment names no home for them.
  virtual std::optional<std::filesystem::path> data_home() = 0;
  // The user's base folder for settings; none when the environment names no home for them.
  virtual std::optional<std::filesystem::path> config_home() = 0;
  // The folder in which an earlier version of the program left its trace episodes: the home folder
  // on macOS; where no earlier version ran, the data folder (beside the image cache). None when the
  // environment names no such folder.
  virtual std::optional<std::filesystem::path> legacy_home() { return data_home(); }
};

}  // namespace ordovane::platform
