// The tests' view of the agent's state, which the program reaches only through `agent::Agent`'s
// operations: set a field, read what the loop left, and ask whether the agent's mutex is held.
#pragma once

#include <future>
#include <utility>

#include "agent/agent.h"

namespace ordovane::agent {

struct TestAccess {
  using Inner = Agent::Inner;

  template <class F>
  static auto with_inner(Agent& agent, F&& f) {
    return agent.with_inner(std::forward<F>(f));
  }

  // Whether some thread holds the agent's mutex at this moment. Asked from a thread of its own, so
  // the caller may be the holder.
  static bool locked(Agent& agent) {
    return std::async(std::launch::async, [&agent] {
             if (!agent.mutex_.try_lock()) return true;
             agent.mutex_.unlock();
             return false;
           })
        .get();
  }
};

}  // namespace ordovane::agent
