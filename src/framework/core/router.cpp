#include "framework/core/router.h"

#include <fmt/format.h>

#include <exception>

namespace ordovane::framework {
namespace {

constexpr std::string_view kFrameworkPrefix = "plugin:";

// A body that throws still answers once; the page sees what went wrong, never a hung promise.
Answer run_guarded(const Router::Handler& handler, const Invocation& call) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    return fail(fmt::format("command {} failed: {}", call.command, e.what()));
  } catch (...) {
    return fail(fmt::format("command {} failed", call.command));
  }
}

}  // namespace

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

Router::Router(Authority authority, Spawn spawn) : authority_(std::move(authority)), spawn_(std::move(spawn)) {}

Result<void> Router::insert(std::string name, Command command) {
  if (name.starts_with(kFrameworkPrefix) != command.framework) {
    return fail(fmt::format("command name `{}`: framework commands and only they begin with \"plugin:\"", name));
  }
  if (commands_.contains(name)) return fail(fmt::format("command `{}` registered twice", name));
  commands_.emplace(std::move(name), std::move(command));
  return {};
}

Result<void> Router::add(std::string name, Run run, Handler handler) {
  return insert(std::move(name), Command{false, run, std::move(handler), {}});
}

Result<void> Router::add_deferred(std::string name, Deferred handler) {
  return insert(std::move(name), Command{false, Run::main_thread, {}, std::move(handler)});
}

Result<void> Router::add_framework(std::string wire_name, Run run, Handler handler) {
  return insert(std::move(wire_name), Command{true, run, std::move(handler), {}});
}

Result<void> Router::add_framework_deferred(std::string wire_name, Deferred handler) {
  return insert(std::move(wire_name), Command{true, Run::main_thread, {}, std::move(handler)});
}

void Router::invoke(const Invocation& call, const Reply& reply) const {
  if (call.command.starts_with(kFrameworkPrefix)) {
    if (auto allowed = authority_.check(call.command, call.window, call.page_url); !allowed) {
      reply.reject(allowed.error());
      return;
    }
  } else if (!is_embedded_page(call.page_url)) {
    // Program commands hand out the device token and drive the agent: only the page we ship may
    // ask, never one that a followed link or a dropped file put in the window.
    reply.reject(fmt::format("{} not allowed: only the embedded page may call it", call.command));
    return;
  }

  auto it = commands_.find(call.command);
  if (it == commands_.end()) {
    reply.reject(not_found(call.command));
    return;
  }
  const Command& command = it->second;
  if (command.deferred) {
    try {
      command.deferred(call, reply);
    } catch (const std::exception& e) {
      reply.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    }
    return;
  }
  if (command.run == Run::main_thread) {
    reply.answer(run_guarded(command.handler, call));
    return;
  }
  auto started = spawn_([handler = command.handler, call, reply] { reply.answer(run_guarded(handler, call)); });
  if (!started) reply.reject(started.error());
}

}  // namespace ordovane::framework
