#include "capture/core/tap.h"

#include <string>

#include "capture/core/keys.h"

namespace vistrel::tap {

void on_event(Recorder& recorder, platform::Workspace& workspace, const platform::InputEvent& event) {
  recorder.poll_clipboard();
  switch (event.type) {
    case platform::kLeftMouseDown:
      recorder.flush_typing();
      recorder.emit(event.click_state < 2 ? "click" : "doubleclick");
      return;
    case platform::kRightMouseDown:
      recorder.flush_typing();
      recorder.emit("rightclick");
      return;
    case platform::kKeyDown:
      break;
    default:
      return;
  }
  // Only Command makes a shortcut; Shift, Option and Control alone leave a typing key.
  if ((event.flags & platform::kFlagCommand) != 0) {
    recorder.flush_typing();
    const std::string name = keys::key_name(event.key_code);
    if (name == "v") {
      recorder.emit("paste", "cmd+v");
    } else {
      recorder.emit("shortcut", "cmd+" + name);
    }
    return;
  }
  // Typed even while paused; a key that produces nothing still sets the target.
  const auto front = workspace.front_application();
  const std::string target = front ? front->bundle_id.value_or("") : "";
  recorder.append_typing(keys::key_characters(event.characters), target);
}

void on_monitored_key(Recorder& recorder, const platform::InputEvent& event) {
  if (keys::is_pause_key(event.flags, event.characters_ignoring_modifiers)) recorder.toggle_pause();
}

}  // namespace vistrel::tap
