// ordovane-page-storage KEY=VALUE…
//
// Keeps values in the popover page's local storage the way the page keeps its own settings, for a
// development run or a test that points the real program's page at a local service (the page reads
// the service's address from "ordovane.apiUrl"). It opens the program's web storage (the same
// per-user folders: XDG_DATA_HOME, XDG_CACHE_HOME) on the X11 display of DISPLAY, sets the keys from
// a document at the page's own address, and ends with status 0 once the web engine has written every
// key to its database on disk. Run it while the program is not running: two programs never share
// one web storage. Status 1 with one line on standard error when the display, the document or the
// write fails, or nothing reached the disk within 30 seconds; 2 for a bad argument.
#include <fmt/format.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/exit.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/sqlite.h"
#include "framework/gtk/backend.h"
#include "shell/app_context.h"

namespace {

using namespace ordovane;
namespace fs = std::filesystem;

constexpr const char* kPageAddress = "ordovane://localhost/index.html";
constexpr auto kLimit = std::chrono::seconds(30);

// Whether a local-storage database below `root` holds every one of `keys`. The engine keeps one
// SQLite file per origin with the table "ItemTable"; its folder names are its own affair, so every
// such file is looked at.
bool written(const fs::path& root, const std::set<std::string>& keys) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.find("localstorage") == std::string::npos || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    auto db = sqlite::Connection::open(it->path().string(), {.access = sqlite::Access::kReadOnly});
    if (!db) continue;
    auto select = db->prepare("SELECT key FROM ItemTable");
    if (!select) continue;
    std::set<std::string> found;
    while (true) {
      auto row = select->step();
      if (!row || !*row) break;
      if (auto key = select->as_text(0)) found.insert(*key);
    }
    if (std::ranges::includes(found, keys)) return true;
  }
  return false;
}

// Ends the web engine's processes, which are this process's children, and reaps them: the program
// that starts next must find the storage free, and nothing of this tool may outlive it. What they
// hold is on disk already.
void end_engine_processes() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = files::read_all(entry.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    // "<pid> (<name>) <state> <ppid> …"
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) children.push_back(std::atoi(stat.c_str()));
  }
  for (pid_t child : children) ::kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t child : children) {
    while (::waitpid(child, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "ordovane-page-storage: %s\n", why.c_str());
  end_engine_processes();
  program_exit::finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fputs("usage: ordovane-page-storage KEY=VALUE...\n", stderr);
      return 2;
    }
    pairs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    keys.insert(arg.substr(0, eq));
  }
  if (pairs.empty()) {
    std::fputs("usage: ordovane-page-storage KEY=VALUE...\n", stderr);
    return 2;
  }

  auto backend = framework::gtk::GtkBackend::create();
  if (!backend) give_up(backend.error());
  framework::Context context = app_context::build();
  const fs::path storage = fs::path(g_get_user_data_dir()) / context.identity.identifier / "webview";
  // The window stays hidden; nothing of the program's own runs.
  auto app = framework::App::build(framework::Builder{}, std::move(context), *backend);
  if (!app) give_up(app.error());
  auto window = (*backend)->web_window("main");
  if (!window) give_up("the page's window was not made");
  // A document of its own at the page's address, so the page's script does not run meanwhile.
  window->load_html("<!doctype html><title>storage</title>", kPageAddress);

  std::string body;
  for (const auto& [key, value] : pairs) {
    body += fmt::format("localStorage.setItem({}, {});\n", json::dump(json::Value(key)), json::dump(json::Value(value)));
  }
  body += "return localStorage.length;";

  enum class Step { loading, setting, flushing } step = Step::loading;
  // The display tells nobody when the engine has written its file: look every 100 ms.
  g_timeout_add(100, [](void*) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    if (step == Step::loading && window->page_url() == kPageAddress) {
      step = Step::setting;
      window->evaluate(body, [&step](Result<std::string> done) {
        if (!done) give_up("the page's storage refused the keys: " + done.error());
        step = Step::flushing;
      });
    } else if (step == Step::flushing && written(storage, keys)) {
      end_engine_processes();
      program_exit::finish(0);
    }
  }
  give_up(step == Step::flushing ? "the keys did not reach " + storage.string() : "the page's document did not load");
}
