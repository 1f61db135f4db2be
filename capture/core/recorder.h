// The capture program's one recording object for a run: it turns clicks, shortcuts, pastes and
// typing runs into action records, samples the front window into focus spans, and closes the run
// with the last span and "finish". Before recording an action or a focus change it asks the parent
// for leave; of typed text it keeps only the characters until the next flush and reports their
// count and kind, never the characters themselves.
//
// `vistrel_main` makes one per record-mode run (which starts the episode) and feeds it from the
// event tap, the pause hot key, the focus timer and the SIGINT handler. Every operation runs on
// the main thread, so it has no lock: while it waits for a permit answer or a screenshot nothing
// else runs, and `seq` cannot move between a screenshot and the record that names it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/core/ax_probe.h"
#include "capture/core/capture_stream.h"
#include "capture/core/records.h"
#include "capture/core/screen_shooter.h"
#include "capture/platform/platform.h"

namespace vistrel {

// A result frame follows a click, double click or paste by this long.
inline constexpr std::chrono::milliseconds kResultFrameDelay{450};

class Recorder {
 public:
  struct Services {
    platform::Clock& clock;
    platform::Workspace& workspace;
    platform::MainLoop& loop;
    CaptureStream& stream;
    ScreenShooter& shooter;
    AXProbe& probe;
    int error_fd = 2;  // the pause and resume lines
  };

  // Starts the episode: a new identifier, the pasteboard's change count as seen now, and the clock
  // as the start of the first focus span.
  explicit Recorder(Services services);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& episode_id() const { return episode_id_; }
  bool paused() const { return paused_; }

  // Records one action of `kind` with its "before" screenshot (none for "type"), unless paused or
  // refused. `typing` is the flushed text of a "type" action.
  void emit(std::string_view kind, std::optional<std::string> key = std::nullopt,
            std::optional<std::string> typing = std::nullopt);

  // Adds the characters of one key press typed into `target` (the front application's bundle
  // identifier, empty when none); a run typed into another target is flushed first.
  void append_typing(std::string_view characters, std::string_view target);
  // Turns the buffered characters into one "type" action; nothing when none are buffered.
  void flush_typing();

  // Notices a pasteboard change since the last look, remembering the front application and the
  // length of the new text.
  void poll_clipboard();

  // The focus timer's tick: with leave, closes the open span when the front application, window
  // title or address changed and opens the next.
  void poll_focus();
  // Writes the open span, ending at `now_ms`, when it has an application or a window.
  void flush_focus(int64_t now_ms);

  // Ends the run: the open focus span, then "finish". Buffered typing is not reported. `status` is
  // the word the run ends with; no message carries it.
  void finalize_episode(std::string_view status);

  // Pauses or resumes recording and says so on standard error.
  void toggle_pause();

 private:
  struct Cursor {
    std::array<double, 2> recorded;  // global points, origin top left
    double normalised_x = 0;         // fractions of the first screen, for the screenshot
    double normalised_y = 0;
  };

  Cursor read_cursor();
  void schedule_result_frame(int64_t ref_seq);
  void write_result(int64_t ref_seq);
  void write(const ActionRecord& record);

  Services services_;
  const std::string episode_id_;
  int64_t seq_ = 0;
  int64_t last_timestamp_ms_ = 0;  // 0: no record written by emit yet
  bool paused_ = false;
  int64_t last_clipboard_change_count_ = 0;
  std::optional<std::string> last_copy_app_;
  std::optional<int64_t> last_copy_char_count_;
  std::string typing_buffer_;
  std::optional<std::string> typing_target_sig_;
  std::optional<std::string> focus_app_;
  std::optional<std::string> focus_bundle_;
  std::optional<std::string> focus_window_;
  std::optional<std::string> focus_url_;
  int64_t focus_enter_ms_ = 0;
};

}  // namespace vistrel
