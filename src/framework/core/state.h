// Managed state: the shared objects the program hands the framework (the agent, the recorder),
// looked up by type by commands and hooks. Filled before the event loop runs and read-only from
// then on, so lookups from any thread need no lock.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "common/result.h"

namespace ordovane::framework {

class ManagedState {
 public:
  // One object of each type; a second one, or none at all, is refused.
  template <class T>
  Result<void> manage(std::shared_ptr<T> object) {
    if (!object) return fail(fmt::format("managed state of type {} is empty", typeid(T).name()));
    if (!objects_.emplace(std::type_index(typeid(T)), std::move(object)).second) {
      return fail(fmt::format("managed state of type {} registered twice", typeid(T).name()));
    }
    return {};
  }

  // The object of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace ordovane::framework
