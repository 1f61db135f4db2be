#include "framework/core/plugins.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace ordovane::framework {
namespace {

using Run = Router::Run;

// Handlers hold the application weakly: it owns the router that owns them.
template <class F>
Router::Handler with_app(App& app, F f) {
  return [weak = std::weak_ptr<App>(app.shared_from_this()), f = std::move(f)](const Invocation& call) -> Answer {
    auto app = weak.lock();
    if (!app) return fail(fmt::format("command {}: the application has ended", call.command));
    return f(*app, call);
  };
}

Answer done(const Result<void>& r) {
  if (!r) return fail(r.error());
  return JsonText();
}

Result<std::shared_ptr<Window>> calling_window(const App& app, const Invocation& call) {
  auto w = app.window(call.window);
  if (!w) return fail(fmt::format("window `{}` not found", call.window));
  return w;
}

Result<double> window_length(const Args& args, std::string_view key) {
  auto v = args.number(key);
  if (!v) return fail(v.error());
  if (!std::isfinite(*v) || *v <= 0 || *v > 100000) {
    return fail(fmt::format("{} must be a positive number of logical pixels, not {}", key, *v));
  }
  return *v;
}

// What the page holds under a resource id after a check.
struct PendingUpdate {
  updater::Update update;
  std::mutex mutex;  // leaf lock: guards `archive`
  std::optional<std::string> archive;  // downloaded and verified
};

}  // namespace

Result<void> install_core_commands(App& app, Router& router) {
  std::vector<std::pair<std::string, Router::Handler>> commands = {
      {"plugin:app|version", with_app(app, [](App& a, const Invocation&) -> Answer { return json::Value(a.version()); })},
      {"plugin:app|name",
       with_app(app, [](App& a, const Invocation&) -> Answer { return json::Value(a.context().identity.product_name); })},
      {"plugin:app|identifier",
       with_app(app, [](App& a, const Invocation&) -> Answer { return json::Value(a.context().identity.identifier); })},
      {"plugin:app|framework_version",
       with_app(app, [](App&, const Invocation&) -> Answer { return json::Value(std::string(kFrameworkVersion)); })},
      {"plugin:app|bundle_type", with_app(app, [](App&, const Invocation&) -> Answer { return json::Value("app"); })},
      {"plugin:event|listen", with_app(app, [](App& a, const Invocation& call) -> Answer {
         Args args(call);
         auto event = args.text("event");
         if (!event) return fail(event.error());
         auto handler = args.u32("handler");
         if (!handler) return fail(handler.error());
         auto id = a.events().listen(call.window, *event, *handler);
         if (!id) return fail(id.error());
         return json::Value(*id);
       })},
      {"plugin:event|unlisten", with_app(app, [](App& a, const Invocation& call) -> Answer {
         Args args(call);
         auto event = args.text("event");
         if (!event) return fail(event.error());
         auto id = args.u32("eventId");
         if (!id) return fail(id.error());
         a.events().unlisten(*event, *id);
         return JsonText();
       })},
      {"plugin:event|emit", with_app(app, [](App& a, const Invocation& call) -> Answer {
         Args args(call);
         auto event = args.text("event");
         if (!event) return fail(event.error());
         if (auto ok = check_event_name(*event); !ok) return fail(ok.error());
         auto payload = args.value("payload");
         a.emit(*event, payload ? *payload : json::Value());
         return JsonText();
       })},
      {"plugin:event|emit_to", with_app(app, [](App& a, const Invocation& call) -> Answer {
         Args args(call);
         auto target = args.text("target");
         if (!target) return fail(target.error());
         auto event = args.text("event");
         if (!event) return fail(event.error());
         if (auto ok = check_event_name(*event); !ok) return fail(ok.error());
         auto payload = args.value("payload");
         a.emit_to(*target, *event, payload ? *payload : json::Value());
         return JsonText();
       })},
      {"plugin:window|set_size", with_app(app, [](App& a, const Invocation& call) -> Answer {
         Args args(call);
         auto width = window_length(args, "width");
         if (!width) return fail(width.error());
         auto height = window_length(args, "height");
         if (!height) return fail(height.error());
         auto w = calling_window(a, call);
         if (!w) return fail(w.error());
         return done((*w)->set_size(LogicalSize{*width, *height}));
       })},
      {"plugin:window|is_visible", with_app(app, [](App& a, const Invocation& call) -> Answer {
         auto w = calling_window(a, call);
         if (!w) return fail(w.error());
         auto visible = (*w)->is_visible();
         if (!visible) return fail(visible.error());
         return json::Value(*visible);
       })},
      {"plugin:window|scale_factor", with_app(app, [](App& a, const Invocation& call) -> Answer {
         auto w = calling_window(a, call);
         if (!w) return fail(w.error());
         auto scale = (*w)->scale_factor();
         if (!scale) return fail(scale.error());
         return json::Value(*scale);
       })},
      {"plugin:window|outer_size", with_app(app, [](App& a, const Invocation& call) -> Answer {
         auto w = calling_window(a, call);
         if (!w) return fail(w.error());
         auto size = (*w)->outer_size();
         if (!size) return fail(size.error());
         json::Ordered out;
         out["width"] = size->width;
         out["height"] = size->height;
         return out;
       })},
      {"plugin:resources|close", with_app(app, [](App& a, const Invocation& call) -> Answer {
         auto rid = Args(call).u32("rid");
         if (!rid) return fail(rid.error());
         if (!a.resources().close(*rid)) return fail(fmt::format("resource id {} is invalid", *rid));
         return JsonText();
       })},
  };
  for (auto& [name, handler] : commands) {
    if (auto r = router.add_framework(name, Run::main_thread, std::move(handler)); !r) return r;
  }
  return {};
}

Result<void> AutostartPlugin::install(App&, Router& router) {
  if (!start_at_login_) return fail("no start-at-login service");
  auto s = start_at_login_;
  if (auto r = router.add_framework("plugin:autostart|enable", Run::main_thread,
                                    [s](const Invocation&) -> Answer { return done(s->enable()); });
      !r) {
    return r;
  }
  if (auto r = router.add_framework("plugin:autostart|disable", Run::main_thread,
                                    [s](const Invocation&) -> Answer { return done(s->disable()); });
      !r) {
    return r;
  }
  return router.add_framework("plugin:autostart|is_enabled", Run::main_thread, [s](const Invocation&) -> Answer {
    auto enabled = s->is_enabled();
    if (!enabled) return fail(enabled.error());
    return json::Value(*enabled);
  });
}

Result<void> ProcessPlugin::install(App& app, Router& router) {
  if (auto r = router.add_framework("plugin:process|exit", Run::main_thread, with_app(app, [](App& a, const Invocation& call) -> Answer {
                                      auto code = Args(call).opt_i64("code");
                                      if (!code) return fail(code.error());
                                      const int64_t c = code->value_or(0);
                                      if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max()) {
                                        return fail(fmt::format("exit code {} is out of range", c));
                                      }
                                      a.request_exit(static_cast<int>(c));
                                      return JsonText();
                                    }));
      !r) {
    return r;
  }
  return router.add_framework_deferred(
      "plugin:process|restart", [weak = std::weak_ptr<App>(app.shared_from_this())](const Invocation& call, Reply reply) {
        auto a = weak.lock();
        if (!a) {
          reply.reject(fmt::format("command {}: the application has ended", call.command));
          return;
        }
        // Answered only when the exit handling keeps the program running; otherwise the process
        // ends with the page's promise still open, as a restart must.
        a->request_restart([reply] { reply.reject("cancelled"); }, [reply] { reply.abandon(); });
      });
}

Result<updater::Updater> UpdaterPlugin::updater(const App& app) const {
  const Context& c = app.context();
  updater::Config config;
  config.endpoints = c.updater.endpoints;
  config.pubkey = c.updater.pubkey;
  config.current_version = app.version();
  config.os = options_.os.empty() ? std::string(ORDOVANE_TARGET_OS) : options_.os;
  config.arch = options_.arch.empty() ? std::string(ORDOVANE_TARGET_ARCH) : options_.arch;
  config.bundle_type = options_.bundle_type;
  if (app.executable().empty()) return fail(kNoExecutable);
  config.install_dir = app.executable().parent_path();
  config.executables.push_back(app.executable().filename().string());
  for (const auto& bin : c.bundle.external_bins) config.executables.push_back(std::filesystem::path(bin).filename().string());
  config.max_manifest_bytes = options_.max_manifest_bytes;
  config.max_archive_bytes = options_.max_archive_bytes;
  config.max_unpacked_bytes = options_.max_unpacked_bytes;
  config.check_timeout = options_.check_timeout;
  config.download_timeout = options_.download_timeout;
  return updater::Updater::create(std::move(config));
}

Result<updater::Updater> obtain_updater(const App& app) {
  const auto* plugin = app.plugin<UpdaterPlugin>();
  if (plugin == nullptr) return fail("the self-update plug-in is not registered");
  return plugin->updater(app);
}

Result<void> UpdaterPlugin::install(App& app, Router& router) {
  auto pending = [](App& a, const Invocation& call) -> Result<std::shared_ptr<PendingUpdate>> {
    auto rid = Args(call).u32("rid");
    if (!rid) return fail(rid.error());
    auto p = a.resources().get<PendingUpdate>(*rid);
    if (!p) return fail(fmt::format("resource id {} is invalid", *rid));
    return p;
  };
  if (auto r = router.add_framework("plugin:updater|check", Run::task, with_app(app, [](App& a, const Invocation&) -> Answer {
                                      auto u = obtain_updater(a);
                                      if (!u) return fail(u.error());
                                      auto found = u->check();
                                      if (!found) return fail(found.error());
                                      if (!*found) return JsonText();
                                      auto p = std::make_shared<PendingUpdate>();
                                      p->update = std::move(**found);
                                      json::Value meta;
                                      meta["currentVersion"] = p->update.current_version;
                                      meta["version"] = p->update.version;
                                      meta["date"] = p->update.date ? json::Value(*p->update.date) : json::Value();
                                      meta["body"] = p->update.notes ? json::Value(*p->update.notes) : json::Value();
                                      meta["rawJson"] = p->update.raw;
                                      const uint32_t rid = a.resources().add(p);
                                      meta["rid"] = rid;
                                      return meta;
                                    }));
      !r) {
    return r;
  }
  if (auto r = router.add_framework("plugin:updater|download", Run::task,
                                    with_app(app, [pending](App& a, const Invocation& call) -> Answer {
                                      auto p = pending(a, call);
                                      if (!p) return fail(p.error());
                                      auto u = obtain_updater(a);
                                      if (!u) return fail(u.error());
                                      auto bytes = u->download((*p)->update);
                                      if (!bytes) return fail(bytes.error());
                                      std::lock_guard lock((*p)->mutex);
                                      (*p)->archive = std::move(*bytes);
                                      return JsonText();
                                    }));
      !r) {
    return r;
  }
  if (auto r = router.add_framework("plugin:updater|install", Run::task,
                                    with_app(app, [pending](App& a, const Invocation& call) -> Answer {
                                      auto p = pending(a, call);
                                      if (!p) return fail(p.error());
                                      std::optional<std::string> archive;
                                      {
                                        std::lock_guard lock((*p)->mutex);
                                        archive = (*p)->archive;
                                      }
                                      if (!archive) return fail("the update has not been downloaded");
                                      auto u = obtain_updater(a);
                                      if (!u) return fail(u.error());
                                      return done(u->install((*p)->update, *archive));
                                    }));
      !r) {
    return r;
  }
  return router.add_framework("plugin:updater|download_and_install", Run::task,
                              with_app(app, [pending](App& a, const Invocation& call) -> Answer {
                                auto p = pending(a, call);
                                if (!p) return fail(p.error());
                                auto u = obtain_updater(a);
                                if (!u) return fail(u.error());
                                return done(u->download_and_install((*p)->update));
                              }));
}

}  // namespace ordovane::framework
