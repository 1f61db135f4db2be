#include "capture/core/entry.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "capture/core/capture_stream.h"
#include "capture/core/io.h"
#include "capture/core/permission.h"
#include "capture/core/ax_probe.h"
#include "capture/core/recorder.h"
#include "capture/core/screen_shooter.h"
#include "capture/core/tap.h"

namespace vistrel {
namespace {

// The focus timer's period, and its first tick after set-up.
constexpr std::chrono::milliseconds kFocusInterval{1500};

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end();
}

// Status texts go to standard error as one block each; the parent discards them, so a failed
// write changes nothing.
void status(const StandardStreams& io, std::string_view text) { (void)io::write_all(io.error, text); }

void print(const StandardStreams& io, std::string_view text) { (void)io::write_all(io.output, text); }

// Recording needs all three permissions; they are tested in this order and the first one missing
// refuses. The refusal text reads the states afresh.
bool gate_passes(const StandardStreams& io, platform::Permissions& permissions) {
  if (permission::accessibility(permissions) == permission::kGranted &&
      permission::screen_recording(permissions) == permission::kGranted &&
      permission::input_monitoring(permissions) == permission::kGranted) {
    return true;
  }
  std::string text = "⚠︎ 権限が不足しています(accessibility=" + permission::accessibility(permissions);
  text += " screen_recording=" + permission::screen_recording(permissions);
  text += " input_monitoring=" + permission::input_monitoring(permissions) + ")。\n";
  text += "   ./setup.sh を実行して3つの権限を付与してください。\n";
  status(io, text);
  return false;
}

constexpr std::string_view kBanner =
    "✓ トレース記録を開始しました → クラウド画像送信\n"
    "  そのまま普段の業務をしてください(業務の区切り・命名は不要。後で自動分割します)。\n"
    "  Ctrl+Opt+P: 一時停止・再開 / Ctrl+C: 終了\n"
    "  ※ 入力内容は記録しません(文字数・種別のみ)\n"
    "  ※ 画面テキストのOCRは無効(--ocr で有効化)\n"
    "  記録: 操作イベント + 操作後フレーム + フォーカス滞在 → analyze.py --interpret で業務分割+フロー生成\n";

// One picture through the permit step, as the recorder would take an "after" picture; this program
// recognises no text, so the last two values are fixed.
int run_selftest(const StandardStreams& io, ScreenShooter& shooter) {
  print(io, selftest_line(shooter.capture(0, "selftest", 0.5, 0.5, "after")));
  return 0;
}

int run_record(const std::vector<std::string>& args, platform::Platform& platform, const StandardStreams& io,
               CaptureStream& stream, ScreenShooter& shooter, AXProbe& probe) {
  // Made before the gate: the episode, and the pasteboard's change count, date from here.
  Recorder recorder({.clock = platform.clock,
                     .workspace = platform.workspace,
                     .loop = platform.loop,
                     .stream = stream,
                     .shooter = shooter,
                     .probe = probe,
                     .error_fd = io.error});
  if (!gate_passes(io, platform.permissions)) return 1;

  // One navigation record; SIGINT keeps its default and ends this mode at once.
  if (has_flag(args, "--once")) {
    recorder.emit("navigate");
    recorder.finalize_episode("completed");
    return 0;
  }

  if (!platform.events.create_tap(tap::kEventMask, [&](const platform::InputEvent& event) {
        tap::on_event(recorder, platform.workspace, event);
      })) {
    status(io, "✗ イベントタップを作成できません。Input Monitoring と アクセシビリティ権限を確認してください。\n");
    return 1;
  }
  platform.events.add_key_down_monitor(
      [&](const platform::InputEvent& event) { tap::on_monitored_key(recorder, event); });
  platform.loop.add_repeating_timer(kFocusInterval, [&] { recorder.poll_focus(); });
  // Typing still buffered is not reported; the open focus span is. The parent allows 8 s for the
  // last messages, so a screenshot that holds the main thread up is given up as soon as the signal
  // comes, not when its own wait runs out.
  platform.loop.install_sigint_handler(
      [&] {
        recorder.finalize_episode("completed");
        status(io, "\n■ 記録を終了しました → クラウド画像送信\n");
        platform.loop.stop();
      },
      shooter.interrupter());
  status(io, kBanner);
  platform.loop.run();
  return 0;
}

}  // namespace

int vistrel_main(const std::vector<std::string>& args, platform::Platform& platform, const StandardStreams& io) {
  CaptureStream stream({.input_fd = io.input,
                        .output_fd = io.output,
                        .stream = CaptureStream::stream_flag(args),
                        .on_broken_pipe = io.on_broken_pipe});

  if (has_flag(args, "--check")) {
    print(io, permission::check_report(platform.permissions));
    return 0;
  }
  if (has_flag(args, "--request")) {
    permission::request(platform.permissions);
    print(io, permission::check_report(platform.permissions));
    return 0;
  }
  if (has_flag(args, "--path")) {
    auto path = platform.workspace.executable_path();
    if (!path) path = args.empty() ? std::string() : args.front();
    print(io, *path + "\n");
    return 0;
  }
  ScreenShooter shooter(stream, platform.screen, platform.imaging, {.error_fd = io.error});
  if (has_flag(args, "--selftest-ocr")) return run_selftest(io, shooter);
  AXProbe probe(platform.accessibility);
  return run_record(args, platform, io, stream, shooter, probe);
}

}  // namespace vistrel
