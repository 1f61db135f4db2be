// The entry of `ordovane-ai-desktop`: the one-shot capture mode, or start-up in its fixed order and
// the framework's event loop on the main thread until the process ends. Nothing built here is ever
// destroyed: `main` never returns, and every way out ends the process through `program_exit`.
#include <memory>
#include <span>

#include "common/exit.h"
#include "common/process.h"
#include "framework/core/app.h"
#include "platform/platform.h"
#include "platform/secret_store.h"
#include "shell/app_context.h"
#include "shell/startup.h"

#ifdef ORDOVANE_HAVE_GTK
#include "common/log.h"
#include "framework/gtk/backend.h"
#endif

namespace {

constexpr const char* kBuildFailed = "error while building Ordovane AI desktop app";

// The display backend the application runs on.
#ifdef ORDOVANE_HAVE_GTK
ordovane::Result<std::shared_ptr<ordovane::framework::Backend>> display_backend(ordovane::platform::Platform& system) {
  ordovane::framework::gtk::Options options;
  // A link the person followed out of the page goes to the browser; the web view itself stays on
  // the embedded page.
  options.open_url = [&system](const std::string& url) {
    if (auto opened = system.opener.open(url); !opened) ordovane::log::linef("cannot open a link of the page: {}", opened.error());
  };
  auto backend = ordovane::framework::gtk::GtkBackend::create(std::move(options));
  if (!backend) return ordovane::fail(backend.error());
  return std::shared_ptr<ordovane::framework::Backend>(*backend);
}
#else
ordovane::Result<std::shared_ptr<ordovane::framework::Backend>> display_backend(ordovane::platform::Platform&) {
  return ordovane::fail("this build has no display backend");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace ordovane;
  process::ignore_sigpipe();
  if (shell::wants_capture_once(std::span<const char* const>(argv, static_cast<size_t>(argc)))) {
    program_exit::finish(shell::run_capture_once());
  }

  platform::Platform& system = platform::system_platform();
  // Read by the upload service's start-up and by the page's keychain commands to the end.
  platform::SecretStore& secrets = *platform::make_secret_store().release();

  shell::ServiceOptions options;
  options.secret_store = &secrets;
  options.user_data_dir = system.places.data_home();
  options.system = &system;
  const shell::Services services = shell::start_services(options);

  // Read once, before an update can replace the file: the restart starts it.
  auto executable = process::executable_path();
  if (!executable) shell::fatal(kBuildFailed, executable.error());
  auto builder = shell::describe_app(services, system.start_at_login, shell::program_hooks(services, system, secrets));
  builder.executable(*executable);

  auto context = shell::build_context(app_context::build);
  auto backend = display_backend(system);
  if (!backend) shell::fatal(kBuildFailed, backend.error());
  auto app = framework::App::build(std::move(builder), std::move(context), *backend);
  if (!app) shell::fatal(kBuildFailed, app.error());

#ifdef ORDOVANE_HAVE_GTK
  // Also makes SIGTERM and SIGINT exit requests that take the same exit path as the tray's quit.
  ordovane::framework::gtk::run(**app, shell::run_event_handler(*services.slot));
#else
  auto code = (*app)->run(shell::run_event_handler(*services.slot));
  if (!code) shell::fatal("Failed to setup app", code.error());
  program_exit::finish(*code);
#endif
}
