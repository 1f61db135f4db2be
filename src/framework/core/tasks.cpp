#include "framework/core/tasks.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "framework/core/guarded.h"

namespace ordovane::framework::tasks {

Result<void> spawn(std::function<void()> work) {
  try {
    std::thread([work = std::move(work)] {
      guarded("task", work);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return {};
}

}  // namespace ordovane::framework::tasks
