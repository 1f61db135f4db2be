#include "framework/core/events.h"

#include <fmt/format.h>

#include <algorithm>

namespace ordovane::framework {

Result<void> check_event_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  };
  if (name.empty() || !std::ranges::all_of(name, allowed)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

std::string delivery_script(uint32_t handler, std::string_view event, uint32_t id, const json::Value& payload) {
  return fmt::format("window.ordovaneHost&&window.ordovaneHost.__deliver({},{{\"event\":{},\"id\":{},\"payload\":{}}});",
                     handler, json::dump(json::Value(std::string(event))), id, json::dump(payload));
}

Result<uint32_t> EventHub::listen(std::string_view window, std::string_view event, uint32_t handler) {
  if (auto ok = check_event_name(event); !ok) return fail(ok.error());
  if (listeners_.size() >= kMaxListeners) return fail(fmt::format("too many event listeners (at most {})", kMaxListeners));
  const uint32_t id = next_id_++;
  listeners_.push_back(Listener{id, std::string(window), std::string(event), handler});
  return id;
}

void EventHub::unlisten(std::string_view event, uint32_t id) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::forget_window(std::string_view window) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<EventHub::Listener> EventHub::listeners(std::string_view event, std::string_view window) const {
  std::vector<Listener> out;
  for (const auto& l : listeners_) {
    if (l.event == event && (window.empty() || l.window == window)) out.push_back(l);
  }
  return out;
}

}  // namespace ordovane::framework
