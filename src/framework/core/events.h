// Events to the page: the listeners that pages registered (window, event name, the page's own
// handler number) and the script that hands one event to one handler in the page. The event
// commands of the page and `App::emit` use it; a page that loads anew loses its listeners.
//
// Main thread only (the app posts emits from other threads there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::framework {

// Event names are non-empty and made of letters, digits, "-", "/", ":" and "_".
Result<void> check_event_name(std::string_view name);

// `window.ordovaneHost.__deliver(handler, {"event": …, "id": …, "payload": …})`.
std::string delivery_script(uint32_t handler, std::string_view event, uint32_t id, const json::Value& payload);

class EventHub {
 public:
  // Bounds what one page can make the program remember.
  static constexpr size_t kMaxListeners = 4096;

  struct Listener {
    uint32_t id = 0;  // the event id the page unlistens with
    std::string window;
    std::string event;
    uint32_t handler = 0;  // the page's number for its handler function
  };

  Result<uint32_t> listen(std::string_view window, std::string_view event, uint32_t handler);
  void unlisten(std::string_view event, uint32_t id);
  void forget_window(std::string_view window);

  // Every listener of `event`, of all windows or of `window` alone.
  std::vector<Listener> listeners(std::string_view event, std::string_view window = {}) const;

 private:
  uint32_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace ordovane::framework
