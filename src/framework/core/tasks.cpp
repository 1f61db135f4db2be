#include "framework/core/tasks.h"

#include <utility>

#include "common/guard.h"
#include "common/threads.h"

namespace ordovane::framework::tasks {

Result<void> spawn(std::function<void()> work) {
  return threads::try_start_detached([work = std::move(work)] { guard::log_throws("task failed", work); });
}

}  // namespace ordovane::framework::tasks
