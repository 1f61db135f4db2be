// One window of the program with its web view: a GTK window holding a WebKit view that shows the
// embedded page, with the page's host API injected before the page's own script and its calls
// carried to the application over WebKit script messages with reply.
//
// What the window guarantees the page and the program:
// - every call of the page is answered exactly once, on the main thread, also when its command
//   answers later from a task thread; the call carries this window's label and the address of the
//   document that is shown, never anything the message claims;
// - the host API is given to the embedded page only; any other document (a program's own
//   `load_html`) can still post messages, and the router refuses them;
// - no navigation leaves the embedded page: other addresses are refused, and a followed link to an
//   outside address goes to the program's browser opener; no second window, no download, no file
//   dropped on the window reaches the page, and the web engine's permission requests are denied;
// - sizes and positions that the ports give in physical pixels are turned into GTK's logical ones
//   with the window's scale factor.
//
// Main thread only, like GTK itself. The application owns its windows and outlives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "framework/core/app.h"
#include "framework/core/ports.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _JSCValue JSCValue;

namespace ordovane::framework::gtk {

class WebContext;

struct WebWindowOptions {
  // A followed link to an outside address; none: such links are only refused.
  std::function<void(const std::string& url)> open_url;
  // Every refused navigation's address (diagnostics, tests).
  std::function<void(const std::string& url)> on_navigation_refused;
  bool page_console_to_stderr = false;
};

class WebWindow final : public Window {
 public:
  // Builds the window and its view and starts loading the configured page; shows the window when
  // the configuration asks for it. `context` must outlive the window.
  static Result<std::shared_ptr<WebWindow>> create(const WindowConfig& config, App& app, WebContext& context,
                                                   WebWindowOptions options);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return config_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<bool> is_visible() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalRect> work_area(PhysicalPosition point) const override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_size(LogicalSize size) override;
  Result<double> scale_factor() const override;
  void run_script(std::string script) override;

  // Runs `body` as the body of an async function in the page; `done` gets the JSON text of what it
  // returns (null for nothing) or the text of what it throws or rejects with.
  void evaluate(std::string body, std::function<void(Result<std::string>)> done);
  // Shows a document of the program's own, as if at `base_url`. It is the embedded page only when
  // that address is one of the embedded page's.
  void load_html(std::string html, std::string base_url);
  // The address of the document shown now (empty before the first one is shown).
  const std::string& page_url() const { return committed_url_; }
  bool destroyed() const { return window_ == nullptr; }

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }

 private:
  WebWindow(const WindowConfig& config, App& app, WebWindowOptions options);
  Result<void> build(WebContext& context);
  Result<void> alive() const;
  int scale() const;
  // The only size the person's window manager may give the window.
  void fix_size(int width, int height);

  // Signal handlers (static trampolines in the source file call these).
  friend struct WebWindowSignals;
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_decide_policy(WebKitPolicyDecision* decision, int type);
  void on_committed();
  void on_web_process_terminated();
  bool on_delete();
  void on_destroy();
  void on_active_changed();
  void on_configure(int x, int y, int width, int height);
  void on_scale_changed();

  WindowConfig config_;
  App& app_;
  WebWindowOptions options_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string start_url_;
  std::string committed_url_;
  std::string program_load_;  // the address of a `load_html` not yet started
  bool active_ = false;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;
  bool configured_ = false;
  std::deque<std::chrono::steady_clock::time_point> crashes_;
};

// The transport expression that the host API script is bound to: a function that posts the
// message text to the program's script-message handler and returns its promise of the answer.
std::string page_transport();
inline constexpr const char* kMessageHandler = "ordovane";

}  // namespace ordovane::framework::gtk
