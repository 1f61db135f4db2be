#include "framework/core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_backend.h"
#include "framework/core/plugins.h"
#include "shell/app_context.h"
#include "test_support.h"

namespace ordovane {
namespace {

using framework::App;
using framework::RunEvent;
using framework::RunEventKind;

struct Agent {
  int id = 0;
};
struct Recorder {
  std::string name;
};

class AppTest : public ::testing::Test {
 protected:
  std::shared_ptr<App> build(framework::Builder builder = {}) {
    builder.executable("/opt/ordovane/ordovane-ai-desktop").relaunch([this](const std::filesystem::path& exe) -> Result<void> {
      relaunched_.push_back(exe);
      return {};
    });
    auto app = App::build(std::move(builder), app_context::build(), backend_);
    if (!app) throw std::runtime_error(app.error());
    return *app;
  }

  std::string answer(const std::shared_ptr<fakes::PageCall>& call) {
    if (call->answers != 1) return fmt::format("{} answers", call->answers);
    return *call->answer ? (*call->answer)->text : "error: " + call->answer->error();
  }

  std::shared_ptr<fakes::FakeBackend> backend_ = std::make_shared<fakes::FakeBackend>();
  fakes::FakeLoop& loop_ = backend_->fake_loop();
  std::vector<std::filesystem::path> relaunched_;
};

TEST_F(AppTest, TheWindowOfTheConfigurationExistsHiddenFromTheStart) {
  auto app = build();
  auto main = backend_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(app->window("main"), main);
  EXPECT_EQ(app->window("other"), nullptr);
  const auto& c = main->config();
  EXPECT_EQ(c.url, "index.html");
  EXPECT_EQ(c.title, "Ordovane AI");
  EXPECT_EQ(c.width, 400);
  EXPECT_EQ(c.height, 520);
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.maximizable);
  EXPECT_FALSE(c.minimizable);
  EXPECT_TRUE(c.closable);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_FALSE(c.center);
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(AppTest, ManagedStateIsOneObjectPerTypeRegisteredBeforeTheLoop) {
  auto agent = std::make_shared<Agent>(Agent{7});
  framework::Builder b;
  b.manage(agent).manage(std::make_shared<Recorder>(Recorder{"r"}));
  auto app = build(std::move(b));
  EXPECT_EQ(app->state<Agent>(), agent);
  EXPECT_EQ(app->state<Recorder>()->name, "r");
  EXPECT_EQ(app->state<int>(), nullptr);

  framework::Builder twice;
  twice.manage(std::make_shared<Agent>()).manage(std::make_shared<Agent>());
  auto refused = App::build(std::move(twice), app_context::build(), backend_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("registered twice"), std::string::npos) << refused.error();
  framework::Builder empty;
  empty.manage(std::shared_ptr<Agent>());
  EXPECT_FALSE(App::build(std::move(empty), app_context::build(), backend_));
}

TEST_F(AppTest, AnExitAHandlerPreventsKeepsTheLoopRunningAndTheNextOneEndsIt) {
  std::vector<std::string> seen;
  int allowed_after = 2;
  framework::Builder b;
  b.setup([&](App& app) -> Result<void> {
    seen.push_back("setup");
    // From another thread, as the tray's quit and the process commands may ask.
    std::thread([&app] { app.request_exit(5); }).join();
    return {};
  });
  auto app = build(std::move(b));
  auto ran = app->run([&](App& a, RunEvent& e) {
    EXPECT_TRUE(loop_.on_main_thread());
    switch (e.kind) {
      case RunEventKind::ready:
        seen.push_back("ready");
        break;
      case RunEventKind::exit_requested:
        seen.push_back(fmt::format("exit requested {}", e.exit_request->code()));
        EXPECT_FALSE(e.exit_request->is_restart());
        if (--allowed_after > 0) {
          e.exit_request->prevent();
          a.request_exit(6);
        }
        break;
      case RunEventKind::exit:
        seen.push_back(fmt::format("exit {}", e.code));
        break;
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 6);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "exit requested 5", "exit requested 6", "exit 6"}));
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_FALSE(loop_.run_gave_up());
}

TEST_F(AppTest, ACancelledRestartAnswersCancelledAndAnAcceptedOneStartsTheExecutable) {
  framework::Builder b;
  b.plugin(std::make_unique<framework::ProcessPlugin>());
  auto app = build(std::move(b));
  std::shared_ptr<fakes::PageCall> relaunch;
  std::atomic<int> restart_requests{0};
  std::optional<Result<void>> from_task;

  // First the page's relaunch, then a task's restart, both refused; then the page's again, let go.
  std::shared_ptr<fakes::PageCall> second;
  relaunch = fakes::page_invoke(*app, "plugin:process|restart");
  ASSERT_TRUE(app->spawn([&, app] {
    auto r = app->restart();
    app->post([&from_task, &second, app, r] {
      from_task = r;
      second = fakes::page_invoke(*app, "plugin:process|restart");
    });
  }));
  auto ran = app->run([&](App&, RunEvent& e) {
    if (e.kind != RunEventKind::exit_requested) return;
    EXPECT_TRUE(e.exit_request->is_restart());
    EXPECT_EQ(e.exit_request->code(), framework::kRestartExitCode);
    if (++restart_requests <= 2) e.exit_request->prevent();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(answer(relaunch), "error: cancelled");
  ASSERT_TRUE(from_task);
  EXPECT_EQ(*from_task, fail("cancelled"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->answers, 0);  // never answered: the process restarts
  EXPECT_EQ(relaunched_, std::vector<std::filesystem::path>{"/opt/ordovane/ordovane-ai-desktop"});

  EXPECT_EQ(app->restart(), fail("a restart cannot be awaited on the main thread"));
}

TEST_F(AppTest, ASetupHookErrorEndsRunBeforeTheLoop) {
  framework::Builder b;
  b.setup([](App&) -> Result<void> { return fail("tray icon refused"); });
  auto app = build(std::move(b));
  bool ready = false;
  auto ran = app->run([&](App&, RunEvent& e) { ready = ready || e.kind == RunEventKind::ready; });
  EXPECT_EQ(ran, fail("tray icon refused"));
  EXPECT_FALSE(ready);
  EXPECT_EQ(app->run({}), fail("the application runs already"));
}

TEST_F(AppTest, EventsReachThePageListenersThatAskedForThem) {
  auto app = build();
  auto main = backend_->window("main");
  auto listen = fakes::page_invoke(*app, "plugin:event|listen", *json::parse(R"({"event":"open-settings","handler":3})"));
  ASSERT_EQ(listen->answers, 1);
  ASSERT_TRUE(*listen->answer);
  const std::string id = (*listen->answer)->text;
  auto other = fakes::page_invoke(*app, "plugin:event|listen", *json::parse(R"({"event":"other","handler":4})"));
  ASSERT_TRUE(*other->answer);

  // From a task thread, as the tray's handlers and tasks emit.
  std::thread([&] { app->emit("open-settings", nullptr); }).join();
  loop_.drain();
  ASSERT_EQ(main->scripts.size(), 1u);
  EXPECT_EQ(main->scripts[0],
            fmt::format(R"(window.ordovaneHost&&window.ordovaneHost.__deliver(3,{{"event":"open-settings","id":{},"payload":null}});)", id));

  app->emit_to("main", "open-settings", json::Value({{"tab", "日本"}}));
  app->emit_to("elsewhere", "open-settings", 1);
  loop_.drain();
  ASSERT_EQ(main->scripts.size(), 2u);
  EXPECT_NE(main->scripts[1].find(R"("payload":{"tab":"日本"})"), std::string::npos) << main->scripts[1];

  auto unlisten = fakes::page_invoke(*app, "plugin:event|unlisten", *json::parse(fmt::format(R"({{"event":"open-settings","eventId":{}}})", id)));
  EXPECT_EQ(answer(unlisten), "null");
  app->emit("open-settings", nullptr);
  loop_.drain();
  EXPECT_EQ(main->scripts.size(), 2u);

  // A page that loads anew has no listeners.
  app->page_loaded("main");
  app->emit("other", nullptr);
  loop_.drain();
  EXPECT_EQ(main->scripts.size(), 2u);

  auto bad = fakes::page_invoke(*app, "plugin:event|listen", *json::parse(R"({"event":"no spaces","handler":1})"));
  EXPECT_EQ(answer(bad), "error: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST_F(AppTest, CoreCommandsOfThePage) {
  auto app = build();
  auto main = backend_->window("main");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:app|version")), "\"0.1.31\"");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:app|name")), "\"Ordovane AI\"");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:app|identifier")), "\"cloud.kestova.ordovane-ai.desktop\"");

  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:window|set_size", *json::parse(R"({"width":400,"height":612.5})"))), "null");
  EXPECT_EQ(main->calls, std::vector<std::string>{"size 400x612.5"});
  for (const char* bad : {R"({"width":400})", R"({"width":0,"height":10})", R"({"width":"400","height":10})",
                          R"({"width":-1,"height":10})", R"({"width":400,"height":1e9})"}) {
    EXPECT_TRUE(answer(fakes::page_invoke(*app, "plugin:window|set_size", *json::parse(bad))).starts_with("error: ")) << bad;
  }
  EXPECT_EQ(main->calls.size(), 1u);

  // Commands the capability does not grant, or from elsewhere, never reach the window.
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:window|hide")), "error: plugin:window|hide not allowed by the capability");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:app|version", json::Value::object(), "popup")),
            "error: plugin:app|version not allowed: window `popup` has no capability");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:window|set_size", *json::parse(R"({"width":1,"height":1})"), "main",
                                      "https://example.com/")),
            "error: plugin:window|set_size not allowed: only the embedded page may call it");
  EXPECT_EQ(main->calls.size(), 1u);
}

TEST_F(AppTest, TheAutostartCommandsUseTheStartAtLoginService) {
  testing::TempDir dir;
  framework::Builder b;
  // By reference, as the platform struct holds it (the plug-in also takes shared ownership).
  auto entry = platform::make_start_at_login({dir / "config", "/opt/ordovane/ordovane-ai-desktop", "ordovane-ai-desktop", "Ordovane AI"});
  b.plugin(std::make_unique<framework::AutostartPlugin>(*entry));
  auto app = build(std::move(b));
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:autostart|is_enabled")), "false");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:autostart|enable")), "null");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:autostart|is_enabled")), "true");
  EXPECT_TRUE(std::filesystem::exists(dir / "config/autostart/ordovane-ai-desktop.desktop"));
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:autostart|disable")), "null");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "plugin:autostart|is_enabled")), "false");
}

TEST_F(AppTest, ProgramCommandsWindowEventsAndTheTrayGoThroughTheApplication) {
  std::vector<std::string> events;
  framework::Builder b;
  b.commands([](framework::Router& r) {
     return r.add("hostname", framework::Router::Run::main_thread,
                  [](const framework::Invocation&) -> framework::Answer { return json::Value("Mac"); });
   })
      .on_window_event([&](framework::Window& w, framework::WindowEvent& e) {
        events.push_back(w.label());
        if (e.kind() == framework::WindowEventKind::close_requested) e.prevent_close();
      });
  auto app = build(std::move(b));
  EXPECT_EQ(answer(fakes::page_invoke(*app, "hostname")), "\"Mac\"");
  EXPECT_EQ(answer(fakes::page_invoke(*app, "hostname", json::Value::object(), "main", "https://evil.example/")),
            "error: hostname not allowed: only the embedded page may call it");

  framework::WindowEvent close(framework::WindowEventKind::close_requested);
  app->window_event("main", close);
  EXPECT_TRUE(close.close_prevented());
  framework::WindowEvent unknown(framework::WindowEventKind::focused);
  app->window_event("nope", unknown);
  EXPECT_EQ(events, std::vector<std::string>{"main"});

  framework::TrayIconSpec spec;
  spec.tooltip = "Ordovane AI";
  spec.menu = {framework::MenuItem::entry("quit", "Ordovane AI を終了"), framework::MenuItem::make_separator()};
  ASSERT_TRUE(app->create_tray(std::move(spec)));
  ASSERT_TRUE(backend_->tray);
  EXPECT_EQ(backend_->tray->menu.size(), 2u);
  EXPECT_TRUE(backend_->tray->menu[1].separator);
  backend_->fail_tray = "no status notifier";
  EXPECT_EQ(app->create_tray({}), fail("no status notifier"));
  ASSERT_TRUE(app->set_activation_policy(framework::ActivationPolicy::accessory));
  EXPECT_EQ(backend_->policy, framework::ActivationPolicy::accessory);
}

}  // namespace
}  // namespace ordovane
