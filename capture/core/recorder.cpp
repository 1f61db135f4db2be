#include "capture/core/recorder.h"

#include <utility>

#include "capture/core/io.h"
#include "capture/core/typing.h"
#include "common/ids.h"

namespace vistrel {
namespace {

std::string new_episode_id() { return "ep-" + ordovane::ids::uuid_v4_upper(); }

bool schedules_result(std::string_view kind) { return kind == "click" || kind == "doubleclick" || kind == "paste"; }

}  // namespace

Recorder::Recorder(Services services)
    : services_(services),
      episode_id_(new_episode_id()),
      last_clipboard_change_count_(services_.workspace.pasteboard_change_count()),
      focus_enter_ms_(services_.clock.now_ms()) {}

Recorder::Cursor Recorder::read_cursor() {
  const platform::Point at = services_.workspace.mouse_location();
  const auto screen = services_.workspace.first_screen_frame();
  const double height = screen ? screen->size.height : 0;
  const double width = screen ? screen->size.width : 0;
  const double y = height - at.y;
  // A screen of one point or less would blow the fraction up; the position is then left as it is.
  return {{at.x, y}, width > 1 ? at.x / width : at.x, height > 1 ? y / height : y};
}

void Recorder::emit(std::string_view kind, std::optional<std::string> key, std::optional<std::string> typing) {
  if (paused_) return;
  if (!services_.stream.permitted()) return;

  const int64_t now = services_.clock.now_ms();
  const int64_t dt = last_timestamp_ms_ == 0 ? 0 : now - last_timestamp_ms_;
  last_timestamp_ms_ = now;

  const auto front = services_.workspace.front_application();
  const Cursor cursor = read_cursor();

  ActionRecord record;
  record.episode_id = episode_id_;
  record.timestamp_ms = now;
  record.dt_ms_from_prev = dt;
  record.kind = std::string(kind);
  record.cursor = cursor.recorded;
  record.target = services_.probe.element_at({cursor.recorded[0], cursor.recorded[1]},
                                             front ? std::optional<int32_t>(front->pid) : std::nullopt);
  if (front) {
    record.app = front->name;
    record.bundle_id = front->bundle_id;
    record.url = services_.probe.front_url(front->pid);
  }
  if (kind == "type" && typing) {
    record.input_char_count = typing::character_count(*typing);
    record.input_kind = typing::classify_input(*typing);
  }
  if (kind == "paste") {
    record.clipboard_from_app = last_copy_app_;
    record.clipboard_char_count = last_copy_char_count_;
  }
  record.key = std::move(key);
  if (kind != "type") {
    record.screenshot_full =
        services_.shooter.capture(seq_, episode_id_, cursor.normalised_x, cursor.normalised_y, "before");
  }
  record.seq = seq_++;
  write(record);
  if (schedules_result(kind)) schedule_result_frame(record.seq);
}

void Recorder::schedule_result_frame(int64_t ref_seq) {
  services_.loop.run_after(kResultFrameDelay, [this, ref_seq] { write_result(ref_seq); });
}

void Recorder::write_result(int64_t ref_seq) {
  if (paused_) return;
  const Cursor cursor = read_cursor();
  ActionRecord record;
  record.episode_id = episode_id_;
  record.ref_seq = ref_seq;
  record.kind = "result";
  record.cursor = cursor.recorded;
  // Named after the seq this record takes; nothing else runs before it is written.
  record.screenshot_full =
      services_.shooter.capture(seq_, episode_id_, cursor.normalised_x, cursor.normalised_y, "after");
  record.timestamp_ms = services_.clock.now_ms();
  if (const auto front = services_.workspace.front_application()) {
    record.app = front->name;
    record.bundle_id = front->bundle_id;
    record.url = services_.probe.front_url(front->pid);
  }
  record.seq = seq_++;
  write(record);
}

void Recorder::write(const ActionRecord& record) { services_.stream.record(episode_id_, record); }

void Recorder::append_typing(std::string_view characters, std::string_view target) {
  if (typing_target_sig_ && *typing_target_sig_ != target) flush_typing();
  typing_target_sig_ = std::string(target);
  typing_buffer_.append(characters);
}

void Recorder::flush_typing() {
  if (typing_buffer_.empty()) return;
  std::string text = std::exchange(typing_buffer_, {});
  typing_target_sig_.reset();
  emit("type", std::nullopt, std::move(text));
}

void Recorder::poll_clipboard() {
  const int64_t count = services_.workspace.pasteboard_change_count();
  if (count == last_clipboard_change_count_) return;
  last_clipboard_change_count_ = count;
  const auto front = services_.workspace.front_application();
  last_copy_app_ = front ? front->name : std::nullopt;
  const auto text = services_.workspace.pasteboard_text();
  last_copy_char_count_ = text ? typing::character_count(*text) : 0;
}

void Recorder::poll_focus() {
  if (paused_) return;
  if (!services_.stream.permitted()) return;
  const int64_t now = services_.clock.now_ms();
  std::optional<std::string> app, bundle, title, url;
  if (const auto front = services_.workspace.front_application()) {
    app = front->name;
    bundle = front->bundle_id;
    title = services_.probe.front_window_title(front->pid);
    url = services_.probe.front_url(front->pid);
  }
  // The bundle identifier alone does not make a new span.
  if (app == focus_app_ && title == focus_window_ && url == focus_url_) return;
  flush_focus(now);
  focus_app_ = std::move(app);
  focus_bundle_ = std::move(bundle);
  focus_window_ = std::move(title);
  focus_url_ = std::move(url);
  focus_enter_ms_ = now;
}

void Recorder::flush_focus(int64_t now_ms) {
  if (!focus_app_ && !focus_window_) return;
  FocusRecord record;
  record.episode_id = episode_id_;
  record.app = focus_app_;
  record.bundle_id = focus_bundle_;
  record.window_title = focus_window_;
  record.url = focus_url_;
  record.enter_at_ms = focus_enter_ms_;
  record.exit_at_ms = now_ms;
  record.duration_ms = now_ms - focus_enter_ms_;
  services_.stream.record(episode_id_, record);
}

void Recorder::finalize_episode(std::string_view status) {
  (void)status;
  flush_focus(services_.clock.now_ms());
  services_.stream.send(finish_message(episode_id_));
}

void Recorder::toggle_pause() {
  paused_ = !paused_;
  // U+FE0E asks for the text form of the play sign.
  (void)io::write_all(services_.error_fd, paused_ ? "⏸ 一時停止\n" : "▶\uFE0E 再開\n");
}

}  // namespace vistrel
