// Starting the detached threads that live for the process (the agent's, the supervisor's, the
// upload workers and the retry thread, the framework's tasks). A body guards itself
// (`common/guard.h`); this only starts it. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"

namespace ordovane::threads {

// Starts `body` on a new detached thread with the default stack. Fails with "failed to spawn
// thread: {reason}" when the system gives no thread; the caller decides what that means.
Result<void> try_start_detached(std::function<void()> body);

// The same for a thread the program cannot run without: when none can be started, one line
// "failed to spawn thread: {name}: {reason}" ("failed to spawn thread: {reason}" without a name)
// and the program ends with status 101.
void start_detached(std::function<void()> body, std::string_view name = {}) noexcept;

}  // namespace ordovane::threads
