#include "common/threads.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/exit.h"
#include "common/log.h"

namespace ordovane::threads {
namespace {

constexpr std::string_view kNotStarted = "failed to spawn thread";

// Why no thread could be started, or nothing once it runs.
std::optional<std::string> start(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

Result<void> try_start_detached(std::function<void()> body) {
  if (auto reason = start(std::move(body))) return fail(fmt::format("{}: {}", kNotStarted, *reason));
  return {};
}

void start_detached(std::function<void()> body, std::string_view name) noexcept {
  auto reason = start(std::move(body));
  if (!reason) return;
  if (name.empty()) {
    log::linef("{}: {}", kNotStarted, *reason);
  } else {
    log::linef("{}: {}: {}", kNotStarted, name, *reason);
  }
  program_exit::finish(101);
}

}  // namespace ordovane::threads
