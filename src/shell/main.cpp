// The entry of `ordovane-ai-desktop`: the one-shot capture mode, or start-up in its fixed order and
// the framework's event loop on the main thread until the process ends. Nothing built here is ever
// destroyed: `main` never returns, and every way out ends the process through `program_exit`.
#include <memory>
#include <string>
#include <span>

#include "agent/config.h"
#include "agent/helper.h"
#include "common/exit.h"
#include "common/log.h"
#include "common/process.h"
#include "framework/core/app.h"
#if ORDOVANE_GTK_BACKEND
#include "framework/gtk/backend.h"
#endif
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/startup.h"
#include "shell/system_tools.h"

namespace {

constexpr const char* kBuildFailed = "error while building Ordovane AI desktop app";

// The display backend the application runs on.
#if ORDOVANE_GTK_BACKEND
ordovane::Result<std::shared_ptr<ordovane::framework::gtk::GtkBackend>> display_backend(ordovane::platform::Platform& system,
                                                                                   std::string program_name) {
  ordovane::framework::gtk::Options options;
  options.program_name = std::move(program_name);
  // A link the person follows from the page opens in their browser, like the page's own command.
  options.open_url = [&system](const std::string& url) {
    if (auto opened = ordovane::shell::open_url(system.opener, url); !opened) {
      ordovane::log::linef("could not open a link from the page: {}", opened.error());
    }
  };
  return ordovane::framework::gtk::GtkBackend::create(std::move(options));
}
#else
ordovane::Result<std::shared_ptr<ordovane::framework::Backend>> display_backend(ordovane::platform::Platform&, std::string) {
  return ordovane::fail("this build has no display backend");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace ordovane;
  // Before anything else, while this is the only thread: no child may inherit the device token.
  const config::EnvLookup env = config::detach_credentials();
  process::ignore_sigpipe();
  platform::Platform& system = platform::system_platform();
  // Read once, before an update can replace the file: the restart starts it.
  auto executable = system.places.executable_path();
  if (executable) helper::set_default_dir(executable->parent_path());
  if (shell::wants_capture_once(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    program_exit::finish(shell::run_capture_once());
  }
  if (!executable) shell::fatal(kBuildFailed, executable.error());

  shell::ServiceOptions options;
  options.env = env;
  options.system = &system;
  const shell::Services services = shell::start_services(options);

  auto builder = shell::describe_app(services, system.start_at_login, shell::program_hooks(services, system));
  builder.executable(*executable);

  auto context = shell::build_context(app_context::build);
  auto backend = display_backend(system, executable->filename().string());
  if (!backend) shell::fatal(kBuildFailed, backend.error());
  auto app = framework::App::build(std::move(builder), std::move(context), *backend);
  if (!app) shell::fatal(kBuildFailed, app.error());

#if ORDOVANE_GTK_BACKEND
  framework::gtk::run(**app, shell::run_event_handler(*services.slot));
#else
  auto code = (*app)->run(shell::run_event_handler(*services.slot));
  if (!code) shell::fatal("Failed to setup app", code.error());
  program_exit::finish(*code);
#endif
}
