// The operating system's command-line tools the main program runs (computer name, and later the
// address opener and the secret tool). Their commands are one value chosen at start-up, so tests pass
// fake scripts in their place. Read-only after start-up; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace ordovane::platform {

struct ToolCommand {
  std::string program;             // absolute path, or a name looked up on PATH
  std::vector<std::string> args;   // arguments before any the caller adds
};

struct SystemTools {
  // Prints the computer's name as the user sees it.
  ToolCommand computer_name;
};

// The tools of the platform this program was built for.
const SystemTools& default_system_tools();

}  // namespace ordovane::platform
