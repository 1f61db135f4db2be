// ordovane-page-harness --state DIR --page-origin ORIGIN
//
// The program behind the popover page, without a display, for the page's tests in a browser: the
// real application (router, capability, plug-ins, the shell's page commands over the real agent and
// upload service, their state below DIR) with the platform's fakes (permissions granted, addresses
// recorded, start at login in memory, a computer-name tool), the fake outside helper next to this
// executable and a fake secret store kept in DIR/secrets.json, so a second run on the same folder
// finds what the first stored. The agent's sampling loop and the capture supervisor are not
// started: only the page's commands and the test change what the agent knows.
//
// The web view is replaced by HTTP on 127.0.0.1. Every request must carry this run's token as the
// query parameter "token" (an EventSource cannot send headers, so all routes take it the same way);
// one without it, or with another, is refused with 403. The page's routes answer only requests
// whose Origin is ORIGIN (the page server of the test), the test's routes only requests without one:
//   GET  /host.js          (test) the script the web view would inject: the host API script with a
//                          transport that talks to this harness, for the browser's init scripts
//   POST /invoke           (page) one message {"cmd", "args"} as text; the answer's envelope, 200
//   GET  /events           (page) server-sent events: "ready" once the stream counts as the page's
//                          new document, then "deliver" {handler, event} for each event emitted
//   GET  /control/state    (test) {"startAtLogin", "keychain": {account: secret}, "opened": […],
//                          "listeners": {"open-settings": n}}
//   POST /control/usage    (test) {"apps": [{"appName", "seconds"}], "activeSeconds"}: adds to
//                          today's totals in the agent's database
//   POST /control/emit     (test) {"event", "payload"}: emits through the application
// Calls from the page reach the router as calls of the embedded page in window "main": the harness
// stands in for the web view, which says who called from what it knows, never from the message.
//
// Prints {"port": N, "token": "…"} and a line feed on standard output once it listens. Ends through
// the program's exit path on SIGINT, SIGTERM or the end of standard input, with its exit code.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/helper.h"
#include "common/base64.h"
#include "common/exit.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/time.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_secret_store.h"
#include "framework/core/app.h"
#include "framework/core/events.h"
#include "framework/core/invoke.h"
#include "framework/core/ports.h"
#include "shell/app_context.h"
#include "shell/startup.h"
#include "unit/agent_access.h"

namespace ordovane::page_harness {
namespace {

constexpr std::string_view kWindow = "main";
constexpr std::string_view kPageEvents[] = {"open-settings"};

// ---- The main loop -------------------------------------------------------------------------------

class Loop final : public framework::MainLoop {
 public:
  Loop() : main_(std::this_thread::get_id()) {}

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void run() override {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    queue_.clear();
    ready_.notify_one();
  }

 private:
  std::thread::id main_;
  std::mutex mutex_;  // leaf lock; guards queue_ and quit_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

// ---- Events to the page --------------------------------------------------------------------------

// One page's event stream: frames wait here until the stream's HTTP thread writes them.
class Stream {
 public:
  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }
  // The next frame; nothing once the stream is closed.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !frames_.empty(); });
    if (closed_) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  std::mutex mutex_;  // leaf lock
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

// The window's page has one stream at a time: a new document's stream ends the old one's, whose
// page is gone, so its HTTP thread is free again.
class Streams {
 public:
  void replace(std::shared_ptr<Stream> stream) {
    std::lock_guard lock(mutex_);
    if (current_) current_->close();
    current_ = std::move(stream);
  }
  void send(std::string frame) {
    std::lock_guard lock(mutex_);
    if (current_) current_->push(std::move(frame));
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (current_) current_->close();
    current_.reset();
  }

 private:
  std::mutex mutex_;  // taken before a Stream's own
  std::shared_ptr<Stream> current_;
};

std::string sse_frame(std::string_view event, const json::Value& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, json::dump(data));
}

// The application hands events to a page as a script for the web view to run. The only scripts it
// sends are deliveries (`framework::delivery_script`); the harness reads one back into its handler
// and event, and accepts it only when writing those again gives the very same script, so the page
// never has to run script text that came over the wire.
std::optional<std::string> delivery_frame(std::string_view script) {
  constexpr std::string_view kPrefix = "window.ordovaneHost&&window.ordovaneHost.__deliver(";
  constexpr std::string_view kSuffix = ");";
  if (!script.starts_with(kPrefix) || !script.ends_with(kSuffix)) return std::nullopt;
  std::string_view inner = script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
  const size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  uint32_t handler = 0;
  const std::string_view digits = inner.substr(0, comma);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), handler);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  auto event = json::parse(inner.substr(comma + 1));
  if (!event) return std::nullopt;
  json::Reader r(*event);
  const std::string name = r.text("event");
  const uint32_t id = r.u32("id");
  const json::Value* payload = r.raw("payload");
  if (!r.finish() || payload == nullptr) return std::nullopt;
  if (framework::delivery_script(handler, name, id, *payload) != script) return std::nullopt;
  json::Value data = json::Value::object();
  data["handler"] = handler;
  data["event"] = *event;
  return sse_frame("deliver", data);
}

// ---- The display side ----------------------------------------------------------------------------

class Window final : public framework::Window {
 public:
  Window(framework::WindowConfig config, Streams& streams) : config_(std::move(config)), streams_(streams) {
    visible_ = config_.visible;
  }

  const std::string& label() const override { return config_.label; }
  Result<void> show() override {
    visible_ = true;
    return {};
  }
  Result<void> hide() override {
    visible_ = false;
    return {};
  }
  Result<void> set_focus() override { return {}; }
  Result<void> center() override { return {}; }
  Result<bool> is_visible() const override { return visible_; }
  Result<framework::PhysicalSize> outer_size() const override {
    return framework::PhysicalSize{static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height)};
  }
  Result<framework::PhysicalPosition> outer_position() const override { return framework::PhysicalPosition{}; }
  Result<framework::PhysicalRect> work_area(framework::PhysicalPosition) const override {
    return framework::PhysicalRect{{0, 0}, {1920, 1080}};
  }
  Result<void> set_position(framework::PhysicalPosition) override { return {}; }
  Result<void> set_size(framework::LogicalSize size) override {
    size_ = size;
    return {};
  }
  Result<double> scale_factor() const override { return 1.0; }
  void run_script(std::string script) override {
    if (auto frame = delivery_frame(script)) {
      streams_.send(std::move(*frame));
    } else {
      log::line("page harness: dropped a script that is not an event delivery");
    }
  }

 private:
  framework::WindowConfig config_;
  Streams& streams_;
  bool visible_ = false;
  framework::LogicalSize size_{config_.width, config_.height};
};

class Backend final : public framework::Backend {
 public:
  explicit Backend(Streams& streams) : loop_(std::make_shared<Loop>()), streams_(streams) {}

  std::shared_ptr<framework::MainLoop> loop() override { return loop_; }
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config,
                                                           framework::App&) override {
    return std::shared_ptr<framework::Window>(std::make_shared<Window>(config, streams_));
  }
  Result<void> create_tray(framework::TrayIconSpec) override { return {}; }
  Result<void> set_activation_policy(framework::ActivationPolicy) override { return {}; }

 private:
  std::shared_ptr<Loop> loop_;
  Streams& streams_;
};

// ---- The secret store ----------------------------------------------------------------------------

// The fake secret store, written to a file after every change and read from it at start, so what
// one run keeps the next run on the same folder finds (as the real keychain outlives the program).
// The file: {"items": [{"service", "account", "secretBase64"}]} (the image cache's key is raw bytes).
class KeptSecrets final : public platform::SecretStore {
 public:
  explicit KeptSecrets(std::filesystem::path file) : file_(std::move(file)) {}

  Result<void> load() {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return {};
    auto text = files::read_all(file_);
    if (!text) return fail(text.error());
    auto doc = json::parse(*text);
    if (!doc) return fail(fmt::format("{}: {}", file_.string(), doc.error()));
    struct Item {
      std::string service, account, secret;
    };
    json::Reader r(*doc);
    auto items = r.list("items", [](const json::Value& v) -> Result<Item> {
      json::Reader item(v);
      Item out{item.text("service"), item.text("account"), {}};
      const std::string encoded = item.text("secretBase64");
      if (auto done = item.finish(); !done) return fail(done.error());
      auto secret = base64::decode(encoded);
      if (!secret) return fail("`secretBase64` is not base64");
      out.secret = std::move(*secret);
      return out;
    });
    if (auto done = r.finish(); !done) return fail(fmt::format("{}: {}", file_.string(), done.error()));
    for (const auto& item : items) store_.seed(item.service, item.account, item.secret);
    return {};
  }

  platform::SecretLookup get(std::string_view service, std::string_view account) override {
    return store_.get(service, account);
  }
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto done = store_.set(service, account, secret);
    if (done) save();
    return done;
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto done = store_.remove(service, account);
    if (done) save();
    return done;
  }

  std::map<std::string, std::string> accounts_of(std::string_view service) const {
    std::map<std::string, std::string> out;
    for (const auto& [key, secret] : store_.items()) {
      if (key.first == service) out[key.second] = secret;
    }
    return out;
  }

 private:
  void save() {
    json::Value items = json::Value::array();
    for (const auto& [key, secret] : store_.items()) {
      items.push_back({{"service", key.first}, {"account", key.second}, {"secretBase64", base64::encode(secret)}});
    }
    json::Value doc = json::Value::object();
    doc["items"] = std::move(items);
    if (auto done = files::write_atomic(file_, json::dump(doc)); !done) {
      log::linef("page harness: the secret store's file was not written: {}", done.error());
    }
  }

  std::filesystem::path file_;
  testing::FakeSecretStore store_;
  std::mutex mutex_;  // serialises a change with its save; taken before the fake's own lock
};

// ---- Answers across threads ----------------------------------------------------------------------

// The HTTP threads wait here for what the main thread answers. Closing wakes every waiter without
// an answer, so no request outlives the harness's end.
class Answers {
 public:
  struct Slot {
    std::optional<std::string> text;
  };

  void give(const std::shared_ptr<Slot>& slot, std::string text) {
    std::lock_guard lock(mutex_);
    slot->text = std::move(text);
    changed_.notify_all();
  }
  std::optional<std::string> wait(const std::shared_ptr<Slot>& slot) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || slot->text.has_value(); });
    return slot->text;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // leaf lock
  std::condition_variable changed_;
  bool closed_ = false;
};

// ---- The HTTP side -------------------------------------------------------------------------------

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("ordovane-page-harness: no random bytes for the token\n", stderr);
    program_exit::finish(1);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The page side of the bridge: the transport function the host API script is built over. It opens
// the event stream first and sends no message before the harness has taken the stream as the new
// document's (so no listener the page registers is forgotten afterwards); each message is one POST
// whose body is the message text, a request the browser sends without asking first.
std::string transport_expression(std::string_view base, std::string_view token) {
  const std::string base_text = json::dump(json::Value(std::string(base)));
  const std::string token_text = json::dump(json::Value(std::string(token)));
  return "(function () {\n"
         "  const base = " + base_text + ";\n"
         "  const query = '?token=' + encodeURIComponent(" + token_text + ");\n"
         "  let opened;\n"
         "  const ready = new Promise(function (resolve) { opened = resolve; });\n"
         "  const stream = new EventSource(base + '/events' + query);\n"
         "  stream.addEventListener('ready', function () { opened(); });\n"
         "  stream.addEventListener('deliver', function (message) {\n"
         "    const data = JSON.parse(message.data);\n"
         "    globalThis.ordovaneHost.__deliver(data.handler, data.event);\n"
         "  });\n"
         "  return function (message) {\n"
         "    return ready.then(function () {\n"
         "      return fetch(base + '/invoke' + query, { method: 'POST', body: message, cache: 'no-store' });\n"
         "    }).then(function (res) {\n"
         "      if (!res.ok) throw new Error('the harness refused the call (' + res.status + ')');\n"
         "      return res.text();\n"
         "    });\n"
         "  };\n"
         "})()";
}

struct Harness {
  std::string token;
  std::string page_origin;
  std::shared_ptr<framework::App> app;
  fakes::FakePlatform* platform = nullptr;
  KeptSecrets* secrets = nullptr;
  std::shared_ptr<agent::Agent> agent;
  Streams streams;
  Answers answers;
  std::string host_script;

  enum class Caller { page, test };

  bool admit(const httplib::Request& req, httplib::Response& res, Caller caller) const {
    const std::string given = req.get_param_value("token");
    const bool token_ok = req.has_param("token") && given.size() == token.size() &&
                          CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    if (!token_ok) {
      res.status = 403;
      res.set_content("wrong or missing token\n", "text/plain");
      return false;
    }
    const bool has_origin = req.has_header("Origin");
    if (caller == Caller::test && has_origin) {
      res.status = 403;
      res.set_content("a route of the test, not of a page\n", "text/plain");
      return false;
    }
    if (caller == Caller::page) {
      if (!has_origin || req.get_header_value("Origin") != page_origin) {
        res.status = 403;
        res.set_content("not the page's origin\n", "text/plain");
        return false;
      }
      res.set_header("Access-Control-Allow-Origin", page_origin);
      res.set_header("Vary", "Origin");
    }
    res.set_header("Cache-Control", "no-store");
    return true;
  }

  // Runs `work` on the main thread and waits for the text it gives; nothing when the harness ends
  // first.
  std::optional<std::string> on_main(std::function<std::string()> work) {
    auto slot = std::make_shared<Answers::Slot>();
    app->post([this, slot, work = std::move(work)] { answers.give(slot, work()); });
    return answers.wait(slot);
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, Caller::page)) return;
    auto call = framework::parse_message(req.body);
    if (!call) {
      res.set_content(framework::envelope(fail(call.error())), "application/json");
      return;
    }
    call->window = kWindow;
    call->page_url = framework::embedded_url("index.html");
    auto slot = std::make_shared<Answers::Slot>();
    app->post([this, slot, call = std::move(*call)]() mutable {
      app->invoke(std::move(call), [this, slot](const framework::Answer& answer) {
        answers.give(slot, framework::envelope(answer));
      });
    });
    if (auto text = answers.wait(slot)) {
      res.set_content(*text, "application/json");
    } else {
      res.status = 503;
      res.set_content("the harness is ending\n", "text/plain");
    }
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, Caller::page)) return;
    auto stream = std::make_shared<Stream>();
    // On the main thread, in order with the page's calls: the old document's listeners go before
    // the new one can register any.
    app->post([this, stream] {
      app->page_loaded(kWindow);
      streams.replace(stream);
      stream->push(sse_frame("ready", json::Value::object()));
    });
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          auto frame = stream->next();
          if (!frame) {
            sink.done();
            return true;
          }
          return sink.write(frame->data(), frame->size());
        },
        [stream](bool) { stream->close(); });
  }

  void state(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, Caller::test)) return;
    auto text = on_main([this] {
      json::Value out = json::Value::object();
      auto enabled = platform->start_at_login().is_enabled();
      out["startAtLogin"] = enabled ? json::Value(*enabled) : json::Value("error: " + enabled.error());
      out["keychain"] = json::Value::object();
      for (const auto& [account, secret] : secrets->accounts_of(app_context::kKeychainService)) {
        out["keychain"][account] = secret;
      }
      out["opened"] = platform->opener().opened();
      out["listeners"] = json::Value::object();
      for (auto event : kPageEvents) {
        out["listeners"][std::string(event)] = app->events().listeners(event, kWindow).size();
      }
      return json::dump(out);
    });
    if (!text) {
      res.status = 503;
      return;
    }
    res.set_content(*text, "application/json");
  }

  void usage(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, Caller::test)) return;
    auto doc = json::parse(req.body);
    struct Row {
      std::string name;
      int64_t seconds = 0;
    };
    Result<void> done;
    std::vector<Row> apps;
    std::optional<int64_t> active;
    if (!doc) {
      done = fail(doc.error());
    } else {
      json::Reader r(*doc);
      apps = r.opt_list("apps", [](const json::Value& v) -> Result<Row> {
               json::Reader a(v);
               Row out{a.text("appName"), a.i64("seconds")};
               if (auto ok = a.finish(); !ok) return fail(ok.error());
               return out;
             }).value_or(std::vector<Row>{});
      active = r.opt_i64("activeSeconds");
      done = r.finish();
    }
    if (done) {
      const std::string today = time::local_date(agent->clock().now_utc());
      done = agent::TestAccess::with_inner(*agent, [&](agent::TestAccess::Inner& in) -> Result<void> {
        for (const auto& a : apps) {
          if (auto ok = in.queue.record_usage(today, a.name, a.seconds); !ok) return ok;
        }
        if (active) return in.queue.record_active_seconds(today, *active);
        return {};
      });
    }
    if (!done) {
      res.status = 400;
      res.set_content(done.error() + "\n", "text/plain");
      return;
    }
    res.status = 204;
  }

  void emit(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, Caller::test)) return;
    auto doc = json::parse(req.body);
    std::string event;
    json::Value payload;
    Result<void> done;
    if (!doc) {
      done = fail(doc.error());
    } else {
      json::Reader r(*doc);
      event = r.text("event");
      if (const json::Value* p = r.raw("payload")) payload = *p;
      done = r.finish();
    }
    if (!done) {
      res.status = 400;
      res.set_content(done.error() + "\n", "text/plain");
      return;
    }
    app->emit(std::move(event), std::move(payload));
    res.status = 204;
  }
};

int usage_text() {
  std::fputs("usage: ordovane-page-harness --state DIR --page-origin ORIGIN\n", stderr);
  return 2;
}

[[noreturn]] void give_up(std::string_view what) {
  std::fprintf(stderr, "ordovane-page-harness: %.*s\n", static_cast<int>(what.size()), what.data());
  program_exit::finish(1);
}

int run(int argc, char** argv) {
  process::ignore_sigpipe();
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::string> page_origin;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage_text();
    if (arg == "--state") {
      state_dir = argv[++i];
    } else if (arg == "--page-origin") {
      page_origin = argv[++i];
    } else {
      return usage_text();
    }
  }
  if (!state_dir || !page_origin) return usage_text();
  const auto home = *state_dir / "home";
  for (const auto& dir : {home, *state_dir / "data", *state_dir / "config"}) {
    if (auto made = files::create_private_dirs(dir); !made) give_up(made.error());
  }
  // Whatever reads the home folder finds the run's own, never the user's.
  ::setenv("HOME", home.c_str(), 1);

  // Blocked before any thread starts, so every thread inherits the mask and only signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) give_up("signalfd failed");

  auto executable = process::executable_path();
  if (!executable) give_up(executable.error());
  helper::set_default_dir(executable->parent_path());

  // What the program's threads use lives for the process, as in the program itself.
  auto& harness = *new Harness;
  harness.token = random_token();
  harness.page_origin = *page_origin;
  platform::SystemTools tools;
  tools.computer_name = platform::ToolCommand{"echo", {"ハーネスの Mac"}};
  harness.secrets = new KeptSecrets(*state_dir / "secrets.json");
  if (auto loaded = harness.secrets->load(); !loaded) give_up(loaded.error());
  harness.platform = new fakes::FakePlatform(tools, harness.secrets);
  harness.platform->places().set(executable->parent_path(), *state_dir / "data", *state_dir / "config");

  const std::map<std::string, std::string> env{
      {"HOME", home.string()},
      {"KESTOVA_AGENT_QUEUE_PATH", (*state_dir / "queue.sqlite3").string()},
  };
  shell::ServiceOptions options;
  options.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  options.system = &harness.platform->platform();
  // The sampling loop and the capture supervisor stay off (see the file's comment).
  options.start_thread = [](std::function<void()>) {};
  const shell::Services services = shell::start_services(options);
  harness.agent = services.agent;

  auto hooks = shell::program_hooks(services, harness.platform->platform());
  // No tray, no window to show, no update check against the network: the page is all there is.
  hooks.setup = nullptr;
  auto builder = shell::describe_app(services, harness.platform->start_at_login(), std::move(hooks));
  builder.executable(*executable);
  auto context = shell::build_context(app_context::build);
  auto app = framework::App::build(std::move(builder), std::move(context), std::make_shared<Backend>(harness.streams));
  if (!app) give_up(app.error());
  harness.app = *app;

  auto& server = *new httplib::Server;
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Get("/host.js", [&harness](Req req, Res res) {
    if (harness.admit(req, res, Harness::Caller::test)) res.set_content(harness.host_script, "text/javascript");
  });
  server.Post("/invoke", [&harness](Req req, Res res) { harness.invoke(req, res); });
  server.Get("/events", [&harness](Req req, Res res) { harness.events(req, res); });
  server.Get("/control/state", [&harness](Req req, Res res) { harness.state(req, res); });
  server.Post("/control/usage", [&harness](Req req, Res res) { harness.usage(req, res); });
  server.Post("/control/emit", [&harness](Req req, Res res) { harness.emit(req, res); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) give_up("cannot listen on 127.0.0.1");
  harness.host_script = harness.app->page_script(transport_expression(fmt::format("http://127.0.0.1:{}", port), harness.token));
  std::thread([&server] { server.listen_after_bind(); }).detach();

  std::printf("{\"port\":%d,\"token\":\"%s\"}\n", port, harness.token.c_str());
  std::fflush(stdout);

  // A signal or the end of standard input asks for the exit, as the tray's quit entry would.
  std::thread([app = harness.app, signal_fd] {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[0].revents & POLLIN) != 0) break;
      if (fds[1].revents != 0) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
    app->request_exit(0);
  }).detach();

  auto code = harness.app->run(shell::run_event_handler(*services.slot));
  harness.answers.close();
  harness.streams.close();
  if (!code) give_up(code.error());
  return *code;
}

}  // namespace
}  // namespace ordovane::page_harness

int main(int argc, char** argv) { ordovane::program_exit::finish(ordovane::page_harness::run(argc, argv)); }
