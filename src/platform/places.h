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
  // The folder that holds the running program's executable.
  virtual Result<std::filesystem::path> executable_dir() = 0;
  // The user's base folder for data files; none when the environment names no home for them.
  virtual std::optional<std::filesystem::path> data_home() = 0;
  // The user's base folder for settings; none when the environment names no home for them.
  virtual std::optional<std::filesystem::path> config_home() = 0;
};

}  // namespace ordovane::platform
