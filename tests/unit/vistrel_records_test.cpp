#include "capture/core/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vistrel {
namespace {

using ordovane::json::dump;

std::string text_of(const auto& record) {
  auto encoded = to_ordered(record);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  return encoded ? dump(*encoded) : std::string();
}

AXTarget secure_field() {
  AXTarget t;
  t.role = "AXTextField";
  t.subrole = "AXSecureTextField";
  t.identifier = "password";
  t.role_description = "secure text field";
  t.help = "Your password";
  t.path = {"AXApplication", "AXWindow", "AXTextField"};
  t.frame = std::array<double, 4>{10.5, 20, 200, 24};
  t.window_title = "Sign in";
  t.nearby_text = {"Password", "Forgot?"};
  t.secure = true;
  return t;
}

TEST(VistrelRecords, ClickWithTargetKeepsDeclarationOrderAndLeavesAbsentFieldsOut) {
  ActionRecord r;
  r.episode_id = "ep-0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
  r.seq = 3;
  r.timestamp_ms = 1700000000123;
  r.dt_ms_from_prev = 850;
  r.kind = "click";
  r.app = "Safari";
  r.bundle_id = "com.apple.Safari";
  r.url = "https://example.com/a/b";
  r.cursor = std::array<double, 2>{100.5, 200.25};
  r.target = secure_field();
  r.screenshot_full = "frames/3-full.jpg";
  EXPECT_EQ(text_of(r),
            R"({"schema":"ordovane.trace.v0","episodeId":"ep-0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","seq":3,)"
            R"("timestampMs":1700000000123,"dtMsFromPrev":850,"kind":"click","app":"Safari",)"
            R"("bundleId":"com.apple.Safari","url":"https://example.com/a/b","cursor":[100.5,200.25],)"
            R"("target":{"role":"AXTextField","subrole":"AXSecureTextField","identifier":"password",)"
            R"("roleDescription":"secure text field","help":"Your password",)"
            R"("path":["AXApplication","AXWindow","AXTextField"],"frame":[10.5,20.0,200.0,24.0],)"
            R"("windowTitle":"Sign in","nearbyText":["Password","Forgot?"],"secure":true},)"
            R"("screenshotFull":"frames/3-full.jpg"})");
}

TEST(VistrelRecords, KindSpecificFieldsOfTypePasteAndResult) {
  ActionRecord type;
  type.episode_id = "ep-X";
  type.kind = "type";
  type.input_char_count = 3;
  type.input_kind = "text";
  EXPECT_EQ(text_of(type), R"({"schema":"ordovane.trace.v0","episodeId":"ep-X","seq":0,"timestampMs":0,)"
                           R"("dtMsFromPrev":0,"kind":"type","inputCharCount":3,"inputKind":"text"})");

  ActionRecord paste;
  paste.episode_id = "ep-X";
  paste.seq = 1;
  paste.kind = "paste";
  paste.key = "cmd+v";
  paste.clipboard_from_app = "Notes";
  paste.clipboard_char_count = 0;
  EXPECT_EQ(text_of(paste), R"({"schema":"ordovane.trace.v0","episodeId":"ep-X","seq":1,"timestampMs":0,)"
                            R"("dtMsFromPrev":0,"kind":"paste","key":"cmd+v","clipboardFromApp":"Notes",)"
                            R"("clipboardCharCount":0})");

  ActionRecord result;
  result.episode_id = "ep-X";
  result.seq = 5;
  result.ref_seq = 4;
  result.timestamp_ms = 9;
  result.kind = "result";
  EXPECT_EQ(text_of(result), R"({"schema":"ordovane.trace.v0","episodeId":"ep-X","seq":5,"refSeq":4,)"
                             R"("timestampMs":9,"dtMsFromPrev":0,"kind":"result"})");
}

TEST(VistrelRecords, FieldsThisProgramNeverSetsAreStillWrittenWhenPresent) {
  ActionRecord r;
  r.episode_id = "ep-X";
  r.kind = "navigate";
  r.text = "t";
  r.screenshot_crop = "c.jpg";
  r.screen_text = std::vector<std::string>{"a", "b"};
  r.target_ocr_text = "o";
  EXPECT_EQ(text_of(r), R"({"schema":"ordovane.trace.v0","episodeId":"ep-X","seq":0,"timestampMs":0,)"
                        R"("dtMsFromPrev":0,"kind":"navigate","text":"t","screenshotCrop":"c.jpg",)"
                        R"("screenText":["a","b"],"targetOcrText":"o"})");
}

TEST(VistrelRecords, EmptyTargetWritesItsListsAndSecureFlag) {
  EXPECT_EQ(text_of(AXTarget{}), R"({"path":[],"nearbyText":[],"secure":false})");
}

TEST(VistrelRecords, FocusWithoutWindowTitle) {
  FocusRecord f;
  f.episode_id = "ep-X";
  f.app = "Mail";
  f.bundle_id = "com.apple.mail";
  f.url = "https://mail.example.com/";
  f.enter_at_ms = 1000;
  f.exit_at_ms = 4000;
  f.duration_ms = 3000;
  EXPECT_EQ(text_of(f), R"({"schema":"ordovane.focus.v0","episodeId":"ep-X","app":"Mail",)"
                        R"("bundleId":"com.apple.mail","url":"https://mail.example.com/","enterAtMs":1000,)"
                        R"("exitAtMs":4000,"durationMs":3000})");
}

TEST(VistrelRecords, EpisodeWhileRecordingAndAfter) {
  EpisodeMeta m;
  m.id = "ep-X";
  m.started_at_ms = 5;
  m.status = "recording";
  EXPECT_EQ(text_of(m), R"({"schema":"ordovane.episode.v0","id":"ep-X","startedAtMs":5,"status":"recording",)"
                        R"("actionCount":0,"frameCount":0})");
  m.label = "weekly report";
  m.ended_at_ms = 9;
  m.status = "completed";
  m.action_count = 4;
  m.frame_count = 2;
  EXPECT_EQ(text_of(m), R"({"schema":"ordovane.episode.v0","id":"ep-X","label":"weekly report","startedAtMs":5,)"
                        R"("endedAtMs":9,"status":"completed","actionCount":4,"frameCount":2})");
}

TEST(VistrelRecords, NonFiniteNumbersMakeTheRecordUnwritable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  ActionRecord cursor;
  cursor.kind = "click";
  cursor.cursor = std::array<double, 2>{1, nan};
  EXPECT_FALSE(to_ordered(cursor).has_value());

  ActionRecord frame;
  frame.kind = "click";
  frame.target = AXTarget{};
  frame.target->frame = std::array<double, 4>{0, 0, -inf, 1};
  EXPECT_FALSE(to_ordered(frame).has_value());
  EXPECT_FALSE(to_ordered(*frame.target).has_value());
}

}  // namespace
}  // namespace vistrel
