// The command router: every call of the page arrives here (on the main thread, from the web view)
// and is answered exactly once. Program commands (the shell's, by plain name) and framework commands
// (the plug-ins', by wire name "plugin:…|…") are registered before the event loop runs.
//
// Before anything runs: a call from a page that is not the embedded one is refused; a framework
// command must pass the capability; an unknown name is refused with "Command {name} not found".
// Commands registered to run on the main thread answer before `invoke` returns; task commands run
// on a thread of their own and answer when they finish; deferred commands get the reply to answer
// whenever they can (a restart that may be cancelled).
//
// Threads: registration before the loop runs; `invoke` on the main thread only. Handlers of task
// commands run on their task thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/core/capability.h"
#include "framework/core/invoke.h"

namespace ordovane::framework {

class Router {
 public:
  using Handler = std::function<Answer(const Invocation&)>;
  using Deferred = std::function<void(const Invocation&, Reply)>;
  // Starts a detached thread running the work; an error text when no thread can be started.
  using Spawn = std::function<Result<void>(std::function<void()>)>;

  enum class Run { main_thread, task };

  Router(Authority authority, Spawn spawn);

  // A program command. Refused for a name taken already or one that begins with "plugin:".
  Result<void> add(std::string name, Run run, Handler handler);
  Result<void> add_deferred(std::string name, Deferred handler);
  // A framework command under its wire name ("plugin:window|set_size"), checked against the
  // capability on every call.
  Result<void> add_framework(std::string wire_name, Run run, Handler handler);
  Result<void> add_framework_deferred(std::string wire_name, Deferred handler);

  // Main thread.
  void invoke(const Invocation& call, const Reply& reply) const;

  bool has(std::string_view name) const { return commands_.contains(std::string(name)); }
  const Authority& authority() const { return authority_; }

 private:
  struct Command {
    bool framework = false;
    Run run = Run::main_thread;
    Handler handler;
    Deferred deferred;
  };
  Result<void> insert(std::string name, Command command);

  Authority authority_;
  Spawn spawn_;
  std::map<std::string, Command, std::less<>> commands_;
};

// The framework's own texts for refused calls.
std::string not_found(std::string_view command);

}  // namespace ordovane::framework
