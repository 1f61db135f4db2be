// The whole program as a person meets it, on a virtual display of the test's own: the real
// ordovane-ai-desktop with a temporary home, a session bus and keyring of its own, the fake service
// (named by the page's stored setting and the agent's environment), the fake outside helper and the
// real capture program under a scenario. The person connects the device with a click in the page;
// then work events and heartbeats reach the service, a capture session goes up with its frame and
// manifest, an episode an earlier version left on disk is migrated to the service, and the tray
// menu's quit ends the program through its exit handling with nothing left behind. A picture of the
// page with today's time is kept among the build's artefacts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "common/sqlite.h"
#include "fakes/fake_helper_script.h"
#include "fakes/fake_service.h"
#include "integration/display_support.h"
#include "trace/migration.h"
#include "unit/test_support.h"

#include "integration/window_pictures.h"
#include <gtk/gtk.h>

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using display_test::alive;
using display_test::child_named;
using display_test::Geometry;
using display_test::read_text;
using namespace std::chrono_literals;
using fakes::RecordedRequest;

#if defined(ORDOVANE_DESKTOP_PROGRAM) && defined(ORDOVANE_HAVE_GTK)
constexpr bool kBuilt = true;
#else
constexpr bool kBuilt = false;
#endif

// The scenario of the capture program: time passes until its one click has been recorded, then it
// waits for the interrupt that ends the recording.
constexpr const char* kScenario = R"({"displays": [{"width": 64, "height": 48, "color": "#3a6ea5"}],
  "apps": [{"pid": 4242, "name": "Pages", "bundleId": "com.apple.iWork.Pages"}],
  "durationMs": 3000, "timeline": [{"atMs": 1000, "mouseDown": {"button": "left", "clickState": 1}}]})";

// An episode an earlier version of the program left: its record, two clicks, each with the picture
// taken after it, and a focus span. The pictures are small JPEGs.
constexpr const char* kOldEpisode = "ep-5D0F3B1E-0C5A-4D8E-9E51-2A7C3B9F0011";
void write_old_episode(const fs::path& folder) {
  fs::create_directories(folder / "frames");
  testing::write_file(folder / "episode.json",
                      json::dump(json::Value{{"status", "completed"}, {"endedAtMs", 1700000090000}, {"episodeId", kOldEpisode}}));
  std::string events;
  for (int seq : {1, 2}) {
    const std::string frame = fmt::format("{}-after.jpg", seq);
    events += json::dump(json::Value{{"kind", "click"}, {"seq", seq}, {"app", "Pages"}, {"timestampMs", 1700000000000 + seq},
                                     {"screenshotFull", "frames/" + frame}}) +
              "\n";
    auto picture = platform::glib::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 24));
    gdk_pixbuf_fill(picture.get(), 0x3a6ea5ffu + static_cast<guint32>(seq) * 0x1000u);
    ASSERT_TRUE(gdk_pixbuf_save(picture.get(), (folder / "frames" / frame).c_str(), "jpeg", nullptr, nullptr));
  }
  testing::write_file(folder / "events.jsonl", events);
  testing::write_file(folder / "focus.jsonl",
                      json::dump(json::Value{{"app", "Pages"}, {"startMs", 1700000000000}, {"endMs", 1700000060000}}) + "\n");
}

std::string context_answer(const std::string& app, const std::string& bundle) {
  return json::dump(json::Value{{"appName", app}, {"bundleId", bundle}, {"windowTitle", "見積書"}, {"windowId", 7},
                                {"idleSeconds", 0}});
}

// The program in a session bus of its own with a throw-away keyring (the device token and the image
// cache's key go there), its standard error kept in a file, its process id written to another.
constexpr const char* kSession = R"(set -e
head -c 24 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
echo $$ > "$2.new"
mv "$2.new" "$2"
exec "$0" 2>"$1")";

class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kBuilt) GTEST_SKIP() << "ordovane-ai-desktop with the GTK backend is not built";
    auto bin = process::executable_dir();
    ASSERT_TRUE(bin.has_value()) << bin.error();
    bin_ = *bin;
    for (const char* dir : {"home/.config", "home/.local/share", "home/.cache", "runtime", "tools"}) {
      fs::create_directories(root_ / dir);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    testing::write_file(scenario_, kScenario);
    // The page opens the login address in the browser; here it is only noted.
    testing::write_script(root_ / "tools/xdg-open", "echo \"$1\" >> '" + opened_.string() + "'");
    start_display();
  }

  // After a failure: the capture program and the program are killed, so the session's bus ends
  // with its program and takes the keyring with it; nothing of the test stays behind.
  void TearDown() override {
    if (desktop_ > 0) {
      if (pid_t capture = child_named(desktop_, "vistrel")) ::kill(capture, SIGKILL);
      if (alive(desktop_)) ::kill(desktop_, SIGKILL);
    }
    if (session_ && !session_->wait_for(10s)) session_->kill();
  }

  void start_display() {
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    display_ = xvfb_->name();
    pictures_.emplace(display_);
    process::ChildOptions options;
    options.input_pipe = false;
    options.error_pipe = false;
    env_ = {{"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
            {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
            {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"DISPLAY", display_},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
    // A system tray for the icon to dock in.
    process::ChildOptions tray_options = options;
    tray_options.env = env_;
    auto tray = process::Child::start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                                      tray_options);
    ASSERT_TRUE(tray.has_value()) << tray.error().text;
    tray_.emplace(std::move(*tray));
    ASSERT_TRUE(testing::eventually(
        [&] { return xdotool({"search", "--onlyvisible", "--class", "trayer"}).has_value(); }, 20s))
        << "no system tray";
  }

  // xdotool's output, or nothing when it failed (nothing found).
  std::optional<std::string> xdotool(const std::vector<std::string>& args) { return display_test::xdotool(env_, args); }

  std::optional<std::string> first_window(const std::vector<std::string>& search) {
    auto ids = xdotool(search);
    if (!ids || ids->empty()) return std::nullopt;
    return ids->substr(0, ids->find('\n'));
  }

  std::optional<std::string> popover() { return first_window({"search", "--onlyvisible", "--name", "^Ordovane AI$"}); }

  // The middle of the tray bar, where the program's only icon docks.
  std::optional<Geometry> geometry(const std::string& window) { return display_test::geometry(env_, window); }

  std::optional<std::pair<int, int>> tray_icon() {
    auto bar = first_window({"search", "--onlyvisible", "--class", "trayer"});
    if (!bar) return std::nullopt;
    auto g = geometry(*bar);
    if (!g) return std::nullopt;
    return std::pair{g->x + g->width / 2, g->y + g->height / 2};
  }

  platform::glib::Owned<GdkPixbuf> picture(const std::string& window) { return pictures_->picture(window); }

  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.method == method && r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }

  // How often the helper has been asked for the front window so far.
  size_t context_runs() const {
    const std::string text = read_text(helper_record_);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void answer_context(const std::string& app, const std::string& bundle) {
    helper_.answer("context", {{"stdout", context_answer(app, bundle)}, {"record", helper_record_.string()}});
  }

  testing::TempDir root_;
  fs::path bin_;
  fs::path scenario_ = root_ / "scenario.json";
  fs::path opened_ = root_ / "opened.txt";
  fs::path helper_record_ = root_ / "helper-context.jsonl";
  fakes::FakeHelperScript helper_{root_ / "helper.json"};
  fakes::FakeService service_;
  std::string display_;
  process::Env env_;
  std::optional<display_test::VirtualDisplay> xvfb_;
  std::optional<process::Child> tray_, session_;
  std::optional<display_test::WindowPictures> pictures_;
  pid_t desktop_ = 0;
};

TEST_F(WholeProgram, ConnectsThroughThePageSendsWorkAndATraceAndQuitsFromTheTrayWithNothingLost) {
  answer_context("Pages", "com.apple.iWork.Pages");
  helper_.answer("running-apps", {{"stdout", R"([{"name":"Pages","bundleId":"com.apple.iWork.Pages"}])"}});
  helper_.answer("icon", {{"stdout", "{}"}});
  helper_.answer("llm-status", {{"stdout", R"({"available":false})"}});
  helper_.answer("classify", {{"stdout", R"({"available":false})"}});

  // The page's own setting names the service it connects to; it is kept before the program starts.
  {
    process::Options options;
    options.env = env_;
    options.timeout = 60s;
    // In a bus of its own: the web engine would otherwise start one that outlives the test.
    auto kept = process::run("dbus-run-session", {"--", (bin_ / "ordovane-page-storage").string(),
                                                  "ordovane.apiUrl=" + service_.base_url()},
                             options);
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    ASSERT_EQ(kept->exit_code(), 0) << kept->err;
  }

  // Left by an earlier version, beside the image cache; the page's status counts it as waiting.
  const fs::path legacy_root = root_ / "home/.local/share" / trace_transport::kLegacyFolder;
  write_old_episode(legacy_root / kOldEpisode);
  ASSERT_TRUE(trace_transport::legacy_exists(legacy_root));

  const fs::path pid_file = root_ / "desktop.pid";
  const fs::path errors = root_ / "desktop.err";
  process::ChildOptions options;
  options.input_pipe = false;
  options.error_pipe = false;
  options.env = env_;
  options.env.insert(options.env.end(), {{"KESTOVA_API_URL", service_.base_url()},
                                         {"VISTREL_SIM", scenario_.string()},
                                         {fakes::kFakeHelperScriptEnv, helper_.path().string()},
                                         {"PATH", (root_ / "tools").string() + ":" + std::getenv("PATH")}});
  auto started = process::Child::start(
      "dbus-run-session",
      {"--", "sh", "-c", kSession, (bin_ / "ordovane-ai-desktop").string(), errors.string(), pid_file.string()}, options);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  session_.emplace(std::move(*started));
  ASSERT_TRUE(testing::eventually([&] { return (desktop_ = std::atoi(read_text(pid_file).c_str())) > 0; }, 30s))
      << "the program never started\n" << read_text(errors);

  // The popover shows the connection page; the person presses its button.
  std::optional<std::string> window;
  ASSERT_TRUE(testing::eventually([&] { return (window = popover()).has_value(); }, 60s))
      << "the popover never showed\n" << read_text(errors);
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(testing::eventually([&] {
    auto shot = picture(*window);
    if (!shot) return false;
    button = display_test::wide_button(shot.get());
    return button.has_value();
  }, 30s)) << "no button on the page";
  auto at = geometry(*window);
  ASSERT_TRUE(at);
  // A click that lands while the page's script is still starting does nothing; the person clicks again.
  ASSERT_TRUE(testing::eventually([&] {
    if (!xdotool({"mousemove", std::to_string(at->x + button->first), std::to_string(at->y + button->second), "click", "1"})) {
      return false;
    }
    return testing::eventually([&] { return !requests("POST", "/v1/agent/device/start").empty(); }, 5s);
  }, 30s)) << "the page never asked the service for a device code\n" << read_text(errors);

  // The service hands out a code, the browser is asked to open the login, the approval comes at the
  // next poll and the page hands the device's credentials to the agent.
  ASSERT_TRUE(testing::eventually([&] { return !requests("POST", "/v1/agent/device/token").empty(); }, 30s))
      << "the page never polled for the approval\n" << read_text(errors);
  ASSERT_TRUE(testing::eventually(
      [&] { return read_text(opened_).find(fakes::kVerificationUrlComplete) != std::string::npos; }, 10s))
      << "the login was never opened in the browser; opened:\n" << read_text(opened_);
  const std::string bearer = std::string("Bearer ") + fakes::kDeviceToken;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : requests("GET", "/v1/agent/policy")) {
      if (r.header("authorization") == bearer && !r.header("origin")) return true;  // the agent's, not the page's
    }
    return false;
  }, 30s)) << "the agent never fetched the policy as the connected device\n" << read_text(errors);

  // A second application ends the first one's segment, which becomes a work event.
  ASSERT_TRUE(testing::eventually([&] { return context_runs() >= 2; }, 30s))
      << "the agent did not ask the helper for the front window twice\n" << read_text(errors);
  answer_context("Numbers", "com.apple.iWork.Numbers");
  ASSERT_TRUE(testing::eventually(
      [&] { return !requests("POST", "/v1/agent/heartbeat").empty() && !requests("POST", "/v1/events").empty(); }, 60s))
      << "no heartbeat or no events reached the service\n" << read_text(errors);
  for (const auto& r : requests("POST", "/v1/agent/heartbeat")) EXPECT_EQ(r.header("authorization"), bearer);
  bool pages_event = false;
  for (const auto& r : requests("POST", "/v1/events")) {
    EXPECT_EQ(r.header("authorization"), bearer);
    auto body = json::parse(r.body);
    ASSERT_TRUE(body && body->contains("events")) << r.body;
    for (const auto& event : (*body)["events"]) pages_event = pages_event || event.dump().find("Pages") != std::string::npos;
  }
  EXPECT_TRUE(pages_event) << "no event of the first application";

  // The capture program runs once the policy asks for traces; its click becomes an uploaded frame.
  ASSERT_TRUE(testing::eventually([&] { return !requests("PUT", "/v1/trace/frame").empty(); }, 90s))
      << "no trace frame reached the service\n" << read_text(errors);
  EXPECT_FALSE(requests("POST", "/v1/trace/session").empty()) << "frames of an unregistered session";

  // Once the device is connected, the old episode goes up: the service is asked whether it owns it,
  // then its pictures come as frames, its lines as chunks, and its manifest closes it.
  auto of_old_episode = [&](std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : requests(method, path)) {
      const bool named = r.target.find(kOldEpisode) != std::string::npos || r.body.find(kOldEpisode) != std::string::npos;
      auto metadata = fakes::frame_metadata(r);
      const bool framed = metadata && metadata->value("sessionId", "") == kOldEpisode;
      if (named || framed) out.push_back(std::move(r));
    }
    return out;
  };
  ASSERT_TRUE(testing::eventually([&] { return !of_old_episode("POST", "/v1/trace/manifest").empty(); }, 60s))
      << "the old episode was not migrated\n" << read_text(errors);
  EXPECT_EQ(of_old_episode("POST", "/v1/trace/migration").size(), 1u);
  EXPECT_EQ(of_old_episode("PUT", "/v1/trace/frame").size(), 2u);
  EXPECT_EQ(of_old_episode("PUT", "/v1/trace/chunk").size(), 2u) << "one chunk of events, one of focus";
  {
    auto manifest = json::parse(of_old_episode("POST", "/v1/trace/manifest").front().body);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ((*manifest)["frames"].size(), 2u);
    EXPECT_EQ((*manifest)["losses"], json::Value::array());
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(legacy_root / kOldEpisode / trace_transport::kMigratedMarker); }, 10s))
      << "the migrated episode was not marked";
  EXPECT_TRUE(fs::is_empty(legacy_root / kOldEpisode / "frames")) << "each picture goes once it is received";
  EXPECT_FALSE(trace_transport::legacy_exists(legacy_root)) << "nothing waits for migration any more";

  // Today's time, as the page shows it now.
  if (!popover()) {
    auto icon = tray_icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "1"}));
  }
  ASSERT_TRUE(testing::eventually([&] { return (window = popover()).has_value(); }, 20s))
      << "the popover did not show again";
  {
    platform::glib::Owned<GdkPixbuf> shot;
    ASSERT_TRUE(testing::eventually([&] { return (shot = picture(*window)) != nullptr; }, 10s))
        << "no picture of the popover";
    fs::create_directories(ORDOVANE_ARTIFACTS_DIR);
    const std::string file = std::string(ORDOVANE_ARTIFACTS_DIR) + "/whole_program_today.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot.get(), file.c_str(), "png", nullptr, nullptr));
  }

  // The recording goes on until the program ends it.
  const pid_t capture = child_named(desktop_, "vistrel");
  EXPECT_NE(capture, 0);
  EXPECT_EQ(requests("POST", "/v1/trace/manifest").size(), of_old_episode("POST", "/v1/trace/manifest").size())
      << "only the old episode is closed yet";

  // Quit from the tray's menu: a right click opens it under the icon, a click on its last entry quits.
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "3"}));
  std::optional<Geometry> menu;
  ASSERT_TRUE(testing::eventually([&] {
    auto ids = xdotool({"search", "--onlyvisible", "--name", "^ordovane-ai-desktop$"});
    std::istringstream lines(ids.value_or(""));
    for (std::string id; std::getline(lines, id);) {
      auto g = geometry(id);
      if (g && g->y >= 0 && g->width > 50 && g->height > 50) menu = g;
    }
    return menu.has_value();
  }, 20s)) << "the tray's menu did not open";
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(menu->x + menu->width / 2), std::to_string(menu->y + menu->height - 16),
                       "click", "1"}));
  // The exit's bounds: 8 s for the capture program, 10 s for its readers, 35 s for the uploads.
  ASSERT_TRUE(session_->wait_for(std::chrono::seconds(8 + 10 + 35 + 10))) << read_text(errors);
  auto status = session_->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(process::describe_status(*status), "exit status: 0") << read_text(errors);
  EXPECT_FALSE(alive(capture));

  // The recording finished: its manifest lists every frame that went up.
  auto manifests = requests("POST", "/v1/trace/manifest");
  ASSERT_FALSE(manifests.empty()) << read_text(errors);
  // Every frame that went up, the ones after the first included (a click has a picture before and after).
  std::set<std::string> frames;
  for (const auto& r : requests("PUT", "/v1/trace/frame")) {
    auto metadata = fakes::frame_metadata(r);
    ASSERT_TRUE(metadata.has_value()) << metadata.error();
    frames.insert((*metadata)["frameId"].get<std::string>());
  }
  std::set<std::string> listed;
  for (const auto& m : manifests) {
    auto body = json::parse(m.body);
    ASSERT_TRUE(body.has_value()) << m.body;
    for (const auto& frame : (*body)["frames"]) listed.insert(frame["frameId"].get<std::string>());
  }
  EXPECT_EQ(listed, frames);

  // Nothing waits in the image cache, and no capture program outlived the exit.
  bool checked = false;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "home")) {
    if (entry.path().filename() != "receipts.sqlite3") continue;
    auto db = sqlite::Connection::open(entry.path().string(), {.access = sqlite::Access::kReadOnly});
    ASSERT_TRUE(db.has_value()) << db.error();
    auto count = db->prepare("SELECT count(*) FROM pending");
    ASSERT_TRUE(count.has_value()) << count.error();
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(count->integer(0), 0) << "jobs left in the cache";
    checked = true;
  }
  EXPECT_TRUE(checked) << "the image transfer never made its cache";
}

}  // namespace
}  // namespace ordovane
