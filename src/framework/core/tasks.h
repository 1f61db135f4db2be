// The asynchronous task runtime: one detached thread per task. Page commands that must not hold
// the main thread and the periodic self-update run here. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"

namespace ordovane::framework::tasks {

// Starts `work` on a new detached thread. The thread's top-level catch writes one line to
// standard error. Fails with "failed to spawn thread: …" when no thread can be started.
Result<void> spawn(std::function<void()> work);

}  // namespace ordovane::framework::tasks
