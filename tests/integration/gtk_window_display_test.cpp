// The GTK layer against a real X11 display: the window "main" of the application context with its
// web view showing a test page, the page bridge, navigation refusal, the window operations, the
// tray under a real system tray, and the program's exit path in a probe process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "framework/core/app.h"
#include "framework/gtk/backend.h"
#include "platform/linux/glib_owner.h"
#include "shell/app_context.h"
#include "unit/test_support.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ordovane::test_page {
framework::AssetTable assets();
}

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using framework::App;
using framework::Answer;
using framework::Invocation;
using framework::JsonText;
using framework::WindowEventKind;
using framework::gtk::GtkBackend;
using framework::gtk::WebWindow;

constexpr auto kLimit = 30s;

// What the page and the window told the program, shared by the suite's one application.
struct Seen {
  std::vector<json::Value> page;  // test_seen calls
  std::vector<std::string> opened;
  std::vector<std::string> refused;
  std::vector<WindowEventKind> window_events;
  int echo_calls = 0;
  std::thread::id task_thread;
  std::vector<framework::TrayEvent> tray_events;
  std::vector<std::string> menu_ids;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    // No accessibility bus in a test's session.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_->path() / "run").c_str(), 1);
    std::filesystem::create_directories(home_->path() / "run");
    seen_ = new Seen();

    framework::gtk::Options options;
    options.open_url = [](const std::string& url) { seen_->opened.push_back(url); };
    options.on_navigation_refused = [](const std::string& url) { seen_->refused.push_back(url); };
    auto backend = GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error();
    backend_ = new std::shared_ptr<GtkBackend>(*backend);

    framework::Context context = app_context::build();
    context.assets = framework::AssetStore(test_page::assets());
    framework::WindowConfig aside = app_context::main_window();
    aside.label = "aside";
    context.windows.push_back(aside);

    framework::Builder builder;
    builder.commands([](framework::Router& router) -> Result<void> {
      using Run = framework::Router::Run;
      if (auto r = router.add("test_echo", Run::main_thread, [](const Invocation& call) -> Answer {
            ++seen_->echo_calls;
            return JsonText(call.args);
          });
          !r) {
        return r;
      }
      if (auto r = router.add("test_fail", Run::main_thread,
                              [](const Invocation&) -> Answer { return fail("raw \"failure\" text: ünïcode"); });
          !r) {
        return r;
      }
      if (auto r = router.add("test_task", Run::task, [](const Invocation&) -> Answer {
            seen_->task_thread = std::this_thread::get_id();
            return json::Value("from a task");
          });
          !r) {
        return r;
      }
      return router.add("test_seen", Run::main_thread, [](const Invocation& call) -> Answer {
        seen_->page.push_back(call.args);
        return JsonText();
      });
    });
    builder.on_window_event([](framework::Window& window, framework::WindowEvent& event) {
      seen_->window_events.push_back(event.kind());
      if (event.kind() == WindowEventKind::close_requested) {
        event.prevent_close();
        (void)window.hide();
      }
    });
    auto app = App::build(std::move(builder), std::move(context), *backend_);
    ASSERT_TRUE(app) << app.error();
    app_ = new std::shared_ptr<App>(*app);
    for (const char* label : {"main", "aside"}) {
      auto w = (*backend_)->web_window(label);
      ASSERT_TRUE(w);
      ASSERT_TRUE(pump([&] { return w->page_url() == "ordovane://localhost/index.html"; })) << label << " never loaded";
    }
  }

  static void TearDownTestSuite() {
    delete app_;
    delete backend_;
    delete seen_;
    delete home_;
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no application";
    *seen_ = Seen();
  }

  static bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    return (*backend_)->glib_loop().run_until(done, limit);
  }

  // Waits while something outside the program (the X server, another program) gets there.
  static bool pump_polling(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool ok = pump(done, limit);
    g_source_remove(tick);
    return ok;
  }

  static std::shared_ptr<WebWindow> window(const char* label = "main") { return (*backend_)->web_window(label); }

  // The JSON text that `body` returns in the page, or "error: …".
  static std::string eval(const std::string& body, const char* label = "main") {
    std::optional<Result<std::string>> out;
    window(label)->evaluate(body, [&](Result<std::string> r) { out = std::move(r); });
    if (!pump([&] { return out.has_value(); })) return "error: no answer";
    return *out ? **out : "error: " + out->error();
  }

  static bool seen_page(std::string_view what, size_t count = 1) {
    return pump([&] {
      return std::count_if(seen_->page.begin(), seen_->page.end(), [&](const json::Value& v) {
               return v.is_object() && v.value("what", "") == what;
             }) >= static_cast<long>(count);
    });
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline Seen* seen_ = nullptr;
  static inline std::shared_ptr<GtkBackend>* backend_ = nullptr;
  static inline std::shared_ptr<App>* app_ = nullptr;
};

TEST_F(GtkWindowTest, ThePageCallsTheProgramAndEveryCallIsAnsweredOnce) {
  EXPECT_EQ(eval("return [window.hostAtStart, typeof ordovaneHost.invoke]"), R"(["object","function"])")
      << "the host API is there before the page's own script";
  EXPECT_EQ(json::parse(eval("return await ordovaneHost.invoke('test_echo', {text: 'héllo', n: [1, 2]})")).value_or(json::Value()),
            json::parse(R"({"n":[1,2],"text":"héllo"})").value());
  EXPECT_EQ(eval("try { await ordovaneHost.invoke('test_fail'); return 'resolved'; } catch (e) { return [typeof e, e]; }"),
            R"(["string","raw \"failure\" text: ünïcode"])");
  EXPECT_EQ(eval("return await ordovaneHost.invoke('test_task')"), R"("from a task")");
  EXPECT_NE(seen_->task_thread, std::this_thread::get_id());
  EXPECT_EQ(eval("try { await ordovaneHost.invoke('no_such_command'); } catch (e) { return e; }"), R"("Command no_such_command not found")");
  EXPECT_EQ(eval("return await ordovaneHost.app.getVersion()"), fmt::format("\"{}\"", app_context::kVersion));
  // Messages that are not calls are answered too, never left open.
  EXPECT_EQ(eval("return await webkit.messageHandlers.ordovane.postMessage(42)"), R"("{\"err\":\"invalid invoke message: not text\"}")");
  EXPECT_EQ(eval("return JSON.parse(await webkit.messageHandlers.ordovane.postMessage('{')).err.startsWith('invalid invoke message')"),
            "true");
  // Many calls at once: each answered, each with its own answer.
  EXPECT_EQ(eval("const r = await Promise.all([...Array(50).keys()].map(i => ordovaneHost.invoke('test_echo', {i}))); "
                 "return r.every((v, i) => v.i === i)"),
            "true");
}

TEST_F(GtkWindowTest, AnEventReachesTheListenerOfThePage) {
  ASSERT_EQ(eval("await ordovaneHost.event.listen('test-event', e => ordovaneHost.invoke('test_seen', {what: 'event', e})); "
                 "return 'listening'"),
            R"("listening")");
  json::Value payload = json::Value::object();
  payload["n"] = 1;
  payload["text"] = "ünïcode </script>";
  (*app_)->emit("test-event", payload);
  ASSERT_TRUE(seen_page("event"));
  const json::Value& e = seen_->page.back()["e"];
  EXPECT_EQ(e["event"], "test-event");
  EXPECT_EQ(e["payload"], payload);
}

TEST_F(GtkWindowTest, SetSizeResizesTheWindowThePersonCannotResize) {
  auto w = window();
  ASSERT_TRUE(w->show());
  for (auto [width, height] : {std::pair{400, 300}, std::pair{400, 520}}) {
    seen_->page.clear();
    ASSERT_EQ(eval(fmt::format("return await ordovaneHost.window.setSize({}, {})", width, height)), "null");
    ASSERT_TRUE(pump([&] {
      auto size = w->outer_size();
      return size && size->width == static_cast<uint32_t>(width) && size->height == static_cast<uint32_t>(height);
    })) << "window " << width << "x" << height;
    // The page's viewport follows.
    ASSERT_TRUE(pump([&] {
      return std::any_of(seen_->page.begin(), seen_->page.end(), [&](const json::Value& v) {
        return v.value("what", "") == "resize" && v.value("width", 0) == width && v.value("height", 0) == height;
      });
    })) << "page " << width << "x" << height;
    // The window manager is told that this is the window's only size.
    XSizeHints hints{};
    long supplied = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(std::tuple(hints.min_width, hints.min_height, hints.max_width, hints.max_height), std::tuple(width, height, width, height));
  }
  EXPECT_EQ(eval("try { await ordovaneHost.window.setSize(0, 10); } catch (e) { return e; }"),
            R"("width must be a positive number of logical pixels, not 0")");
  ASSERT_TRUE(w->hide());
}

TEST_F(GtkWindowTest, NavigationAwayIsRefusedAndThePageStays) {
  const std::string mark = eval("return documentMark");
  auto refused = [&](const std::string& url) {
    return pump([&] { return std::find(seen_->refused.begin(), seen_->refused.end(), url) != seen_->refused.end(); });
  };
  // Scripts the program runs count as the person's doing, like a click on the page.
  const std::vector<std::string> followed = {
      "https://example.invalid/away",
      "ordovane://localhost.example/index.html",
      "about:blank",
  };
  for (const std::string& url : followed) {
    window()->run_script(fmt::format("location.href = '{}'", url));
    EXPECT_TRUE(refused(url)) << url;
  }
  window()->run_script("document.getElementById('outside').click()");
  EXPECT_TRUE(refused("https://example.invalid/followed"));
  window()->run_script("const f = document.createElement('iframe'); f.src = 'https://example.invalid/frame'; document.body.appendChild(f)");
  EXPECT_TRUE(refused("https://example.invalid/frame")) << "frames do not leave the embedded page either";
  // The engine itself refuses local files to the page.
  window()->run_script("location.href = 'file:///etc/passwd'");
  EXPECT_EQ(eval("return window.open('https://example.invalid/popup') === null"), "true");
  EXPECT_EQ(eval("return documentMark"), mark) << "the page stays";
  EXPECT_EQ(window()->page_url(), "ordovane://localhost/index.html");
  // Outside addresses the person followed go to the browser; nothing else does.
  for (const char* url : {"https://example.invalid/away", "https://example.invalid/followed"}) {
    EXPECT_NE(std::find(seen_->opened.begin(), seen_->opened.end(), url), seen_->opened.end()) << url;
  }
  for (const std::string& url : seen_->opened) EXPECT_TRUE(url.starts_with("https://example.invalid/")) << url;
}

TEST_F(GtkWindowTest, APageThatNavigatesOnItsOwnIsRefusedWithoutTheBrowser) {
  auto w = window("aside");
  // other.html, told to, sends itself away while it loads, with no one's click behind it.
  w->run_script("location.href = 'ordovane://localhost/other.html?away=' + encodeURIComponent('https://example.invalid/unasked')");
  ASSERT_TRUE(pump([&] {
    return std::find(seen_->refused.begin(), seen_->refused.end(), "https://example.invalid/unasked") != seen_->refused.end();
  }));
  EXPECT_TRUE(w->page_url().starts_with("ordovane://localhost/other.html")) << w->page_url();
  EXPECT_TRUE(seen_->opened.empty());
  w->run_script("location.href = 'ordovane://localhost/index.html'");
  ASSERT_TRUE(pump([&] { return w->page_url() == "ordovane://localhost/index.html"; }));
}

TEST_F(GtkWindowTest, ThePageMayMoveWithinTheEmbeddedFiles) {
  auto w = window("aside");
  w->run_script("location.href = 'ordovane://localhost/other.html'");
  ASSERT_TRUE(pump([&] { return w->page_url() == "ordovane://localhost/other.html"; }));
  EXPECT_EQ(eval("return [document.title, typeof ordovaneHost]", "aside"), R"(["other","object"])");
  w->run_script("location.href = 'ordovane://localhost/'");
  ASSERT_TRUE(pump([&] { return w->page_url() == "ordovane://localhost/"; }));
  EXPECT_EQ(eval("return document.title", "aside"), R"("display test page")") << "the root is index.html";
}

TEST_F(GtkWindowTest, AnotherPageInTheWindowGetsNoProgramCommands) {
  auto w = window("aside");
  w->load_html("<!doctype html><title>outside</title><p>not ours</p>", "https://outside.example/");
  ASSERT_TRUE(pump([&] { return w->page_url() == "https://outside.example/"; }));
  EXPECT_EQ(eval("return typeof window.ordovaneHost", "aside"), R"("undefined")") << "no host API outside the embedded page";
  auto post = [](std::string_view command) {
    return "return JSON.parse(await webkit.messageHandlers.ordovane.postMessage(JSON.stringify({cmd: '" + std::string(command) +
           "'}))).err";
  };
  EXPECT_EQ(eval(post("test_echo"), "aside"), R"("test_echo not allowed: only the embedded page may call it")");
  const std::string framework_refusal = eval(post("plugin:app|version"), "aside");
  EXPECT_NE(framework_refusal.find("not allowed"), std::string::npos) << framework_refusal;
  EXPECT_EQ(seen_->echo_calls, 0);

  w->load_html("<!doctype html><title>back</title>", "ordovane://localhost/index.html");
  ASSERT_TRUE(pump([&] { return eval("return document.title", "aside") == R"("back")"; }));
  w->run_script("location.href = 'ordovane://localhost/index.html'");
  ASSERT_TRUE(pump([&] { return eval("return document.title", "aside") == R"("display test page")"; }));
}

TEST_F(GtkWindowTest, TheFramelessWindowShowsThePageAt400By520) {
  auto w = window();
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_position({40, 30}));
  ASSERT_TRUE(pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
  EXPECT_FALSE(gtk_window_get_decorated(w->gtk_window()));

  platform::glib::Owned<GdkPixbuf> shot;
  auto colour = [&](int x, int y) {
    const guchar* p =
        gdk_pixbuf_get_pixels(shot.get()) + y * gdk_pixbuf_get_rowstride(shot.get()) + x * gdk_pixbuf_get_n_channels(shot.get());
    return fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
  };
  // The web engine draws on its own time: wait until the page's colours are on the screen.
  const bool painted = pump_polling([&] {
    shot = platform::glib::adopt(gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), 0, 0, 400, 520));
    return shot && colour(50, 50) == "#ff8800" && colour(200, 300) == "#123456" && colour(395, 515) == "#00ff00";
  });
  ASSERT_NE(shot, nullptr);
  std::filesystem::create_directories(ORDOVANE_ARTIFACTS_DIR);
  const std::string file = std::string(ORDOVANE_ARTIFACTS_DIR) + "/gtk_window_400x520.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot.get(), file.c_str(), "png", nullptr, nullptr));
  EXPECT_TRUE(painted) << "the page never showed as expected; see " << file;

  auto size = w->outer_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 400u);
  EXPECT_EQ(size->height, 520u);
  ASSERT_TRUE(w->hide());
}

TEST_F(GtkWindowTest, TheWindowMovesShowsHidesAndReportsFocusAndClose) {
  auto w = window();
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_position({123, 45}));
  ASSERT_TRUE(pump_polling([&] {
    auto p = w->outer_position();
    return p && p->x == 123 && p->y == 45;
  }));
  EXPECT_TRUE(w->is_visible().value());

  ASSERT_TRUE(w->center());
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  // The work area of the screen that holds a point; of the nearest one for a point off the screens.
  for (framework::PhysicalPosition point : {framework::PhysicalPosition{10, 10}, framework::PhysicalPosition{-500, 99999}}) {
    auto got = w->work_area(point);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::tuple(got->position.x, got->position.y, got->size.width, got->size.height),
              std::tuple(area.x, area.y, static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height)));
  }
  ASSERT_TRUE(pump_polling([&] {
    auto p = w->outer_position();
    return p && p->x == area.x + (area.width - 400) / 2 && p->y == area.y + (area.height - 520) / 2;
  }));

  ASSERT_TRUE(w->set_focus());
  ASSERT_TRUE(pump_polling([&] { return gtk_window_is_active(w->gtk_window()); }));
  EXPECT_NE(std::find(seen_->window_events.begin(), seen_->window_events.end(), WindowEventKind::focused), seen_->window_events.end());
  // Another window takes the focus.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(other), 700, 10);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(pump_polling([&] {
    return std::find(seen_->window_events.begin(), seen_->window_events.end(), WindowEventKind::unfocused) != seen_->window_events.end();
  }));
  gtk_widget_destroy(other);

  // Asked to close, the handler prevents it and hides the window: it is still there, page and all.
  const std::string mark = eval("return documentMark");
  gtk_window_close(w->gtk_window());
  ASSERT_TRUE(pump([&] {
    return std::find(seen_->window_events.begin(), seen_->window_events.end(), WindowEventKind::close_requested) !=
           seen_->window_events.end();
  }));
  EXPECT_FALSE(w->destroyed());
  EXPECT_FALSE(w->is_visible().value());
  EXPECT_EQ(eval("return documentMark"), mark);
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(w->is_visible().value());
  ASSERT_TRUE(w->hide());
}

Result<void> xdotool(std::vector<std::string> args) {
  process::Options o;
  o.timeout = 20s;
  auto run = process::run("xdotool", args, o);
  if (!run) return fail(run.error().text);
  if (!run->success()) return fail(fmt::format("xdotool {}: {}", run->describe(), run->err));
  return {};
}

framework::TrayIconSpec tray_spec() {
  framework::TrayIconSpec spec;
  spec.width = 36;
  spec.height = 36;
  spec.rgba.assign(36 * 36 * 4, 0);
  for (size_t i = 2; i < 34; ++i) {
    for (size_t j = 2; j < 34; ++j) spec.rgba[(i * 36 + j) * 4 + 3] = 255;
  }
  spec.is_template = true;
  spec.tooltip = "Ordovane AI";
  spec.menu = {framework::MenuItem::entry("show_widget", "ウィジェットを開く"), framework::MenuItem::entry("open_settings", "設定を開く"),
               framework::MenuItem::make_separator(), framework::MenuItem::entry("quit", "Ordovane AI を終了")};
  spec.menu_on_left_click = false;
  return spec;
}

TEST_F(GtkWindowTest, TheTrayIconReportsClicksAndWhereItIsAndOpensItsMenuOnTheRightButton) {
  auto trayer = process::run("sh", {"-c", "command -v trayer"});
  if (!trayer || !trayer->success()) GTEST_SKIP() << "no system tray program (trayer) to hold the icon";
  process::ChildOptions quiet;
  quiet.input_pipe = false;
  quiet.error_pipe = false;
  auto tray_host = process::Child::start(text::trim(trayer->out), {"--edge", "top", "--align", "left", "--widthtype", "request",
                                                                        "--height", "40", "--transparent", "false", "--SetDockType", "true"},
                                         quiet);
  ASSERT_TRUE(tray_host) << tray_host.error().text;
  ASSERT_TRUE(pump_polling(framework::gtk::system_tray_present)) << "the system tray never started";

  framework::TrayIconSpec spec = tray_spec();
  spec.on_event = [](const framework::TrayEvent& e) { seen_->tray_events.push_back(e); };
  spec.on_menu = [](std::string_view id) { seen_->menu_ids.emplace_back(id); };
  ASSERT_TRUE((*backend_)->create_tray(std::move(spec)));
  const auto& icon = (*backend_)->trays().back();
  ASSERT_EQ(icon->kind(), framework::gtk::TrayKind::status_icon);
  // Embedded, the icon is given its size a moment later; the tray grows to the right, so the icon
  // stays where it is.
  ASSERT_TRUE(pump_polling([&] { return icon->rect() && icon->rect()->size.width > 1 && icon->rect()->size.height > 1; }))
      << "the tray never took the icon";
  const framework::PhysicalRect rect = *icon->rect();
  const int x = rect.position.x + static_cast<int>(rect.size.width) / 2;
  const int y = rect.position.y + static_cast<int>(rect.size.height) / 2;

  // A left click: its press and its release, with the icon's rectangle; no menu.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  ASSERT_TRUE(pump_polling([&] { return seen_->tray_events.size() >= 2; }));
  const auto& down = seen_->tray_events[0];
  const auto& up = seen_->tray_events[1];
  EXPECT_EQ(down.kind, framework::TrayEventKind::click);
  EXPECT_EQ(down.button, framework::MouseButton::left);
  EXPECT_EQ(down.state, framework::ButtonState::down);
  EXPECT_EQ(up.kind, framework::TrayEventKind::click);
  EXPECT_EQ(up.button, framework::MouseButton::left);
  EXPECT_EQ(up.state, framework::ButtonState::up);
  const framework::PhysicalRect now = *icon->rect();
  EXPECT_EQ(up.rect.position.x, now.position.x);
  EXPECT_EQ(up.rect.position.y, now.position.y);
  EXPECT_EQ(up.rect.size.width, now.size.width);
  EXPECT_EQ(up.rect.size.height, now.size.height);
  EXPECT_EQ(up.pointer.x, x);
  EXPECT_EQ(up.pointer.y, y);
  EXPECT_FALSE(gtk_widget_get_visible(icon->menu()));

  // A right click opens the menu; the keyboard picks its first entry.
  seen_->tray_events.clear();
  ASSERT_TRUE(xdotool({"click", "3"}));
  ASSERT_TRUE(pump_polling([&] { return gtk_widget_get_mapped(icon->menu()); })) << "the menu never opened";
  EXPECT_EQ(seen_->tray_events.front().button, framework::MouseButton::right);
  ASSERT_TRUE(xdotool({"key", "Down", "Return"}));
  ASSERT_TRUE(pump_polling([&] { return !seen_->menu_ids.empty(); }));
  EXPECT_EQ(seen_->menu_ids, std::vector<std::string>{"show_widget"});
}

// A status-notifier watcher with a host registered, as a desktop without a system tray offers it,
// on a session bus of the test's own. It answers on a thread of its own, so the program's main
// thread may wait for it.
class FakeWatcher {
 public:
  static std::unique_ptr<FakeWatcher> start(const std::string& address) {
    auto watcher = std::unique_ptr<FakeWatcher>(new FakeWatcher());
    watcher->thread_ = std::thread([w = watcher.get(), address] { w->serve(address); });
    std::unique_lock lock(watcher->mutex_);
    watcher->cv_.wait(lock, [&] { return watcher->state_ != 0; });
    if (watcher->state_ < 0) return nullptr;
    return watcher;
  }
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  struct Item {
    std::string sender, path, title, icon_name, icon_theme_path;
  };
  // The item that registered, once it has.
  std::optional<Item> wait_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return item_.has_value(); });
    return item_;
  }

 private:
  FakeWatcher() = default;
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::method, &FakeWatcher::property, nullptr, {}};
    const bool ok = bus_ != nullptr &&
                    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
    GVariant* named = ok ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                       "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                         : nullptr;
    {
      std::lock_guard lock(mutex_);
      state_ = named != nullptr ? 1 : -1;
    }
    cv_.notify_all();
    if (named != nullptr) {
      g_variant_unref(named);
      g_main_loop_run(loop_);
    }
    g_dbus_node_info_unref(node);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(name, "RegisterStatusNotifierItem") != 0) return;
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    Item item;
    item.sender = sender;
    item.path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
    for (auto [key, slot] : {std::pair{"Title", &item.title}, std::pair{"IconName", &item.icon_name},
                             std::pair{"IconThemePath", &item.icon_theme_path}}) {
      auto reply = platform::glib::adopt(g_dbus_connection_call_sync(
          w->bus_, sender, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000,
          nullptr, nullptr));
      if (!reply) continue;
      GVariant* unpacked = nullptr;
      g_variant_get(reply.get(), "(v)", &unpacked);
      auto value = platform::glib::adopt(unpacked);
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) *slot = g_variant_get_string(value.get(), nullptr);
    }
    {
      std::lock_guard lock(w->mutex_);
      w->item_ = item;
    }
    w->cv_.notify_all();
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;  // guards state_, item_
  std::condition_variable cv_;
  int state_ = 0;
  std::optional<Item> item_;
};

TEST_F(GtkWindowTest, APageWhoseWebProcessEndsIsLoadedAgain) {
  auto w = window("aside");
  const std::string mark = eval("return documentMark", "aside");
  ASSERT_NE(mark.find('"'), std::string::npos) << mark;
  webkit_web_view_terminate_web_process(w->web_view());
  ASSERT_TRUE(pump([&] {
    const std::string now = w->page_url().empty() ? "" : eval("return documentMark", "aside");
    return now.starts_with('"') && now != mark;
  }));
  EXPECT_EQ(w->page_url(), "ordovane://localhost/index.html");
  EXPECT_EQ(eval("return await ordovaneHost.invoke('test_echo', {again: true})", "aside"), R"({"again":true})");
}

// The probe process: the real page in the real window, ended the way the program ends.
class GtkProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = process::executable_dir();
    ASSERT_TRUE(dir);
    probe_ = (*dir / "ordovane-gtk-probe").string();
    env_ = {{"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
            {"NO_AT_BRIDGE", "1"}};
    std::filesystem::create_directories(home_.path() / "run");
  }

  // The next line of the probe's output that `wanted` accepts, read within the limit.
  std::optional<std::string> line_where(process::Child& child, const std::function<bool(const std::string&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (true) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(line);
        if (wanted(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child.out().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(child.out().get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> line(process::Child& child, const std::string& exact) {
    return line_where(child, [&](const std::string& l) { return l == exact; });
  }

  testing::TempDir home_;
  std::string probe_;
  process::Env env_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// The processes that `pid` started (the web engine's).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // gone already
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

TEST_F(GtkProbeTest, SignalsAreExitRequestsAndTheProgramEndsWithNothingLeftRunning) {
  process::ChildOptions o;
  o.input_pipe = false;
  o.error_pipe = false;
  o.env = env_;
  auto child = process::Child::start(probe_, {"--show", "--prevent-first"}, o);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(line(*child, "loaded ordovane://localhost/index.html")) << fmt::format("{}", fmt::join(lines_, "\n"));
  const std::vector<pid_t> engine = children_of(child->pid());
  EXPECT_FALSE(engine.empty()) << "the web engine runs in processes of its own";

  // The first is prevented by the handler: the program runs on.
  ASSERT_TRUE(child->signal(SIGINT));
  ASSERT_TRUE(line(*child, "exit-requested 0 prevented"));
  EXPECT_FALSE(child->has_ended());

  ASSERT_TRUE(child->signal(SIGTERM));
  ASSERT_TRUE(line(*child, "exit-requested 0 accepted"));
  ASSERT_TRUE(line(*child, "exit 0"));
  ASSERT_TRUE(child->wait_for(kLimit));
  auto status = child->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process::describe_status(*status);
  for (pid_t pid : engine) EXPECT_TRUE(ends_within(pid, kLimit)) << "process " << pid << " outlived the program";
}

TEST_F(GtkProbeTest, AFailingSetupHookEndsTheProgramWithStatus101) {
  process::Options o;
  o.env = env_;
  o.timeout = kLimit;
  auto run = process::run(probe_, {"--fail-setup"}, o);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exit_code(), 101) << run->describe() << "\n" << run->err;
  EXPECT_NE(run->err.find("Failed to setup app: the tray could not be made"), std::string::npos) << run->err;
  EXPECT_EQ(run->out.find("exit "), std::string::npos);
}

TEST_F(GtkProbeTest, WithoutASystemTrayTheIconIsAnIndicatorOfTheStatusNotifierHost) {
  process::ChildOptions quiet;
  quiet.input_pipe = false;
  quiet.error_pipe = false;
  auto daemon = process::Child::start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, quiet);
  ASSERT_TRUE(daemon) << daemon.error().text;
  std::string address;
  for (char c; ::read(daemon->out().get(), &c, 1) == 1 && c != '\n';) address.push_back(c);
  ASSERT_FALSE(address.empty());
  auto watcher = FakeWatcher::start(address);
  ASSERT_TRUE(watcher);

  process::ChildOptions o = quiet;
  o.env = env_;
  o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  auto child = process::Child::start(probe_, {"--tray"}, o);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(line(*child, "tray indicator")) << fmt::format("{}", fmt::join(lines_, "\n"));
  const auto item = watcher->wait_item(kLimit);
  ASSERT_TRUE(item) << "the indicator never registered";
  EXPECT_EQ(item->title, "Ordovane AI");
  const std::filesystem::path folder = home_.path() / "run" / std::string(app_context::kIdentifier);
  EXPECT_EQ(item->icon_theme_path, folder.string());
  EXPECT_TRUE(std::filesystem::exists(folder / (item->icon_name + ".png"))) << item->icon_name;
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  ASSERT_TRUE(child->signal(SIGTERM));
  ASSERT_TRUE(line(*child, "exit 0"));
  EXPECT_TRUE(child->wait_for(kLimit));
}

}  // namespace
}  // namespace ordovane
