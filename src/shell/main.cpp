// The entry of `ordovane-ai-desktop`: the one-shot capture mode, or start-up in its fixed order and
// the framework's event loop on the main thread until the process ends.
#include <span>

#include "common/exit.h"
#include "common/process.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  using namespace ordovane;
  process::ignore_sigpipe();
  if (shell::wants_capture_once(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    program_exit::finish(shell::run_capture_once());
  }
  shell::fatal("error while building Ordovane AI desktop app", "this build has no display backend");
}
