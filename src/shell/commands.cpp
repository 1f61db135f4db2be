#include "shell/commands.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agent/device_info.h"
#include "agent/permissions.h"
#include "agent/status.h"
#include "common/json.h"
#include "trace/capture_intake.h"
#include "trace/trace.h"

namespace ordovane::shell {
namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::JsonText;
using Run = framework::Router::Run;

Answer null_or_error(const Result<void>& done) {
  if (!done) return fail(done.error());
  return JsonText();
}

JsonText status_answer(const PageStatus& status) { return JsonText(to_ordered(status)); }

JsonText summaries_answer(const std::vector<trace::UploadSummary>& summaries) {
  json::Ordered list = json::Ordered::array();
  for (const auto& summary : summaries) list.push_back(trace::to_ordered(summary));
  return JsonText(list);
}

// Names the first member of `deps` that is not set.
Result<void> check_wired(const CommandDeps& deps) {
  const std::vector<std::pair<const char*, bool>> members = {
      {"agent", deps.agent != nullptr},
      {"recorder.start", static_cast<bool>(deps.recorder.start)},
      {"recorder.is_recording", static_cast<bool>(deps.recorder.is_recording)},
      {"recorder.stop", static_cast<bool>(deps.recorder.stop)},
      {"uploads", deps.uploads != nullptr},
      {"platform", deps.platform != nullptr},
      {"status", static_cast<bool>(deps.status)},
      {"keychain_get", static_cast<bool>(deps.keychain_get)},
      {"keychain_set", static_cast<bool>(deps.keychain_set)},
      {"keychain_delete", static_cast<bool>(deps.keychain_delete)},
      {"open_url", static_cast<bool>(deps.open_url)},
      {"collect_real_context", static_cast<bool>(deps.collect_real_context)},
      {"check_for_update", static_cast<bool>(deps.check_for_update)},
      {"install_update", static_cast<bool>(deps.install_update)},
  };
  for (const auto& [name, set] : members) {
    if (!set) return fail(fmt::format("page commands: `{}` is not wired", name));
  }
  return {};
}

// A task command's body with the application, which the task holds only while it runs.
using AppBody = std::function<Answer(framework::App&)>;
framework::Router::Handler with_app(framework::App& app, AppBody body) {
  return [weak = app.weak_from_this(), body = std::move(body)](const Invocation& call) -> Answer {
    auto app = weak.lock();
    if (!app) return fail(fmt::format("command {}: the application has ended", call.command));
    return body(*app);
  };
}

struct Command {
  std::string_view name;
  framework::Router::Handler handler;
};

// The main-thread commands. Each reads its arguments first, in the order the page's call names
// them, and stops at the first bad one before anything else happens.
std::vector<Command> main_thread_commands(const std::shared_ptr<const CommandDeps>& d) {
  return {
      {"hostname",
       [d](const Invocation&) -> Answer {
         return json::Value(device_info::hostname(d->platform->tools.computer_name));
       }},
      {"agent_status", [d](const Invocation&) -> Answer { return status_answer(d->status()); }},
      {"configure_agent",
       [d](const Invocation& call) -> Answer {
         Args args(call);
         auto api_url = args.text("apiUrl");
         if (!api_url) return fail(api_url.error());
         auto token = args.text("token");
         if (!token) return fail(token.error());
         auto organization = args.text("organizationId");
         if (!organization) return fail(organization.error());
         auto user = args.text("userId");
         if (!user) return fail(user.error());
         auto device = args.text("deviceId");
         if (!device) return fail(device.error());
         config::DeviceCredentials credentials{.device_token = std::move(*token),
                                               .organization_id = std::move(*organization),
                                               .user_id = std::move(*user),
                                               .device_id = std::move(*device)};
         return status_answer(configure_agent(*d->agent, d->status, std::move(*api_url), std::move(credentials)));
       }},
      {"disconnect_agent",
       [d](const Invocation&) -> Answer { return status_answer(disconnect_agent(*d->agent, d->status)); }},
      {"keychain_get",
       [d](const Invocation& call) -> Answer {
         auto account = Args(call).text("account");
         if (!account) return fail(account.error());
         auto secret = d->keychain_get(*account);
         return secret ? json::Value(std::move(*secret)) : json::Value(nullptr);
       }},
      {"keychain_set",
       [d](const Invocation& call) -> Answer {
         Args args(call);
         auto account = args.text("account");
         if (!account) return fail(account.error());
         auto secret = args.text("secret");
         if (!secret) return fail(secret.error());
         return null_or_error(d->keychain_set(*account, *secret));
       }},
      {"keychain_delete",
       [d](const Invocation& call) -> Answer {
         auto account = Args(call).text("account");
         if (!account) return fail(account.error());
         d->keychain_delete(*account);
         return JsonText();
       }},
      {"open_url",
       [d](const Invocation& call) -> Answer {
         auto url = Args(call).text("url");
         if (!url) return fail(url.error());
         return null_or_error(d->open_url(*url));
       }},
      {"today_summary",
       [d](const Invocation&) -> Answer {
         IconCache& icons = d->icons != nullptr ? *d->icons : icon_cache();
         return JsonText(to_ordered(today_summary(*d->agent, icons, d->helper)));
       }},
      {"check_permissions",
       [d](const Invocation&) -> Answer {
         return JsonText(permissions::to_ordered(permissions::check(d->platform->permissions)));
       }},
      {"request_screen_recording_permission",
       [d](const Invocation&) -> Answer { return json::Value(d->platform->permissions.request_screen_capture()); }},
      {"request_input_monitoring_permission",
       [d](const Invocation&) -> Answer { return json::Value(d->platform->permissions.request_input_monitoring()); }},
      {"open_accessibility_settings",
       [d](const Invocation&) -> Answer {
         return null_or_error(d->platform->opener.open(std::string(kAccessibilityPane)));
       }},
      {"open_input_monitoring_settings",
       [d](const Invocation&) -> Answer {
         return null_or_error(d->platform->opener.open(std::string(kInputMonitoringPane)));
       }},
      {"open_apple_intelligence_settings",
       [d](const Invocation&) -> Answer {
         return null_or_error(d->platform->opener.open(std::string(kAppleIntelligencePane)));
       }},
      {"collect_real_context", [d](const Invocation&) -> Answer { return d->collect_real_context(); }},
      {"check_llm_status",
       [d](const Invocation&) -> Answer {
         auto status = check_llm_status(d->helper);
         if (!status) return fail(status.error());
         return JsonText::from_compact(helper::write_llm_status(*status));
       }},
      {"start_trace_recording",
       [d](const Invocation&) -> Answer {
         if (auto started = d->recorder.start(); !started) return fail(started.error());
         return json::Value(true);
       }},
      {"stop_trace_recording",
       [d](const Invocation&) -> Answer {
         auto summaries = stop_trace_recording(d->recorder, *d->agent, *d->uploads);
         if (!summaries) return fail(summaries.error());
         return summaries_answer(*summaries);
       }},
      {"trace_recording_status", [d](const Invocation&) -> Answer { return json::Value(d->recorder.is_recording()); }},
      {"upload_trace_sessions",
       [d](const Invocation&) -> Answer {
         trace_transport::resume(d->uploads->get().get());
         return summaries_answer({});
       }},
  };
}

}  // namespace

Result<void> register_commands(framework::App& app, framework::Router& router, CommandDeps deps) {
  if (auto wired = check_wired(deps); !wired) return wired;
  auto d = std::make_shared<const CommandDeps>(std::move(deps));

  for (auto& command : main_thread_commands(d)) {
    if (auto r = router.add(std::string(command.name), Run::main_thread, std::move(command.handler)); !r) return r;
  }
  if (auto r = router.add("check_for_update", Run::task,
                          with_app(app, [d](framework::App& a) { return d->check_for_update(a); }));
      !r) {
    return r;
  }
  return router.add("install_update", Run::task,
                    with_app(app, [d](framework::App& a) { return null_or_error(d->install_update(a)); }));
}

}  // namespace ordovane::shell
