// The platform layer's system tools (the shell's address opening is shell/system_tools.h): the
// operating system's command-line tools the main program runs (computer name, address opener, and
// later the secret tool), and the one way they are run. Their commands are one value chosen at
// start-up, so tests pass fake scripts in their place. Read-only after start-up; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace ordovane::platform {

struct ToolCommand {
  std::string program;             // absolute path, or a name looked up on PATH
  std::vector<std::string> args;   // arguments before any the caller adds
};

struct SystemTools {
  // Prints the computer's name as the user sees it.
  ToolCommand computer_name;
  // Opens the address it is given with the program the user chose for it: a web address in the
  // default browser, a settings address in the system's settings.
  ToolCommand opener;
};

// The tools of the platform this program was built for.
const SystemTools& default_system_tools();

// Runs `tool` with `extra_args` after its own, without a shell, standard input connected to
// nothing, and waits for its end however long that takes. Gives its standard output, decoded as
// UTF-8 (invalid sequences replaced) and trimmed of white space. Errors: "failed to run {program}:
// {cause}" when it cannot be started; when it ends unsuccessfully, its standard error decoded and
// trimmed the same way, or "{program} exited with {status}" when that is empty.
Result<std::string> run_tool(const ToolCommand& tool, const std::vector<std::string>& extra_args = {});

}  // namespace ordovane::platform
