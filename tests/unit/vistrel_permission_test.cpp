#include "capture/core/permission.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/core/entry.h"
#include "capture/platform/linux/sim_platform.h"
#include "common/files.h"
#include "test_support.h"

namespace vistrel {
namespace {

using ordovane::testing::TempDir;
using ordovane::testing::write_file;
using sim::PermissionState;

class FakePermissions final : public platform::Permissions {
 public:
  bool trusted = true;
  bool screen = true;
  int64_t hid = 0;
  std::vector<std::string> calls;

  bool accessibility_trusted() override { return trusted; }
  bool screen_capture_allowed() override { return screen; }
  int64_t input_monitoring_access() override { return hid; }
  void request_accessibility() override { calls.push_back("accessibility"); }
  void request_screen_capture() override { calls.push_back("screen"); }
  void request_input_monitoring() override { calls.push_back("input"); }
};

TEST(VistrelPermission, ReportNamesEachStateForEveryInputMonitoringAnswer) {
  struct Case {
    bool trusted;
    bool screen;
    int64_t hid;
    const char* report;
  };
  for (const Case& c : {
           Case{true, true, 0, "accessibility=granted\nscreen_recording=granted\ninput_monitoring=granted\n"},
           Case{false, true, 1, "accessibility=denied\nscreen_recording=granted\ninput_monitoring=denied\n"},
           Case{true, false, 2, "accessibility=granted\nscreen_recording=denied\ninput_monitoring=unknown\n"},
           Case{false, false, 5, "accessibility=denied\nscreen_recording=denied\ninput_monitoring=unknown\n"},
       }) {
    FakePermissions p;
    p.trusted = c.trusted;
    p.screen = c.screen;
    p.hid = c.hid;
    EXPECT_EQ(permission::check_report(p), c.report) << "hid " << c.hid;
  }
}

TEST(VistrelPermission, RequestAsksAllThreeInOrder) {
  FakePermissions p;
  permission::request(p);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"accessibility", "screen", "input"}));
}

// The modes over the stand-in, in process: what reaches standard output and error, and the status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run_main(std::vector<std::string> args, sim::Scenario scenario,
                 std::optional<std::filesystem::path> permission_file = std::nullopt) {
  sim::SimPlatform sim(std::move(scenario), std::move(permission_file));
  TempDir dir;
  const auto out_path = dir / "out", err_path = dir / "err";
  StandardStreams io;
  io.input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  io.output = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  io.error = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  args.insert(args.begin(), "vistrel");
  Outcome o;
  o.status = vistrel_main(args, sim.platform(), io);
  for (int fd : {io.input, io.output, io.error}) ::close(fd);
  o.out = ordovane::files::read_all(out_path).value_or("?");
  o.err = ordovane::files::read_all(err_path).value_or("?");
  return o;
}

sim::Scenario with_permissions(PermissionState accessibility, PermissionState screen, int64_t hid) {
  sim::Scenario s = sim::quiet_desktop();
  s.permissions = sim::ScenarioPermissions{accessibility, screen, hid};
  return s;
}

TEST(VistrelPermissionModes, CheckPrintsTheStatesAndNoFrameEvenWithStream) {
  auto o = run_main({"--stream", "--check"}, with_permissions(PermissionState::granted, PermissionState::denied, 2));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "accessibility=granted\nscreen_recording=denied\ninput_monitoring=unknown\n");
  EXPECT_EQ(o.err, "");
}

TEST(VistrelPermissionModes, RequestReportsTheStatesAfterAsking) {
  auto o = run_main({"--request"},
                    with_permissions(PermissionState::undetermined, PermissionState::denied, platform::kHidAccessUnknown));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "accessibility=granted\nscreen_recording=denied\ninput_monitoring=granted\n");
}

TEST(VistrelPermissionModes, RequestThroughTheSharedFileGrantsWhatWasUndetermined) {
  TempDir dir;
  const auto file = dir / "permissions.json";
  write_file(file, R"({"accessibility":"undetermined","inputMonitoring":"undetermined","screenRecording":"denied"})");
  auto before = run_main({"--check"}, sim::quiet_desktop(), file);
  EXPECT_EQ(before.out, "accessibility=denied\nscreen_recording=denied\ninput_monitoring=unknown\n");
  auto after = run_main({"--request"}, sim::quiet_desktop(), file);
  EXPECT_EQ(after.out, "accessibility=granted\nscreen_recording=denied\ninput_monitoring=granted\n");
}

TEST(VistrelPermissionModes, RecordModeRefusesWhenInputMonitoringIsUnknown) {
  auto o = run_main({"--stream"}, with_permissions(PermissionState::granted, PermissionState::granted, 2));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "⚠︎ 権限が不足しています(accessibility=granted screen_recording=granted input_monitoring=unknown)。\n"
            "   ./setup.sh を実行して3つの権限を付与してください。\n");
}

}  // namespace
}  // namespace vistrel
