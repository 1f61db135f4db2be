// The one way both programs end: start-up failures, fatal paths, the capture program's modes and
// the shell's exit all come here. Detached threads (the agent, the supervisor, the capture readers,
// the upload workers, a stuck screenshot worker) may still be running when the program decides to
// end; `exit()` would run static destructors under them, so the process ends with `_exit` instead,
// once what was written to the standard streams is out.
#pragma once

namespace ordovane::program_exit {

// Flushes the C and C++ standard streams, then ends the process with `code`: no static destructor
// and no atexit handler runs. Safe from any thread.
[[noreturn]] void finish(int code) noexcept;

}  // namespace ordovane::program_exit
