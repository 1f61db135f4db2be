// Where the web view may go: only the embedded page, or a document the program itself asked for.
// Every other navigation, of the window or of a frame inside it, is refused; an outside address
// that the person followed (a clicked link) is handed to the program to open in the browser.
// Pure: any thread.
#pragma once

#include <string_view>

namespace ordovane::framework::gtk {

enum class NavigationVerdict {
  allow,
  refuse,
  open_outside,  // refused here; the address goes to the program's browser opener
};

struct NavigationRequest {
  std::string_view url;
  bool new_window = false;      // a link with a target, window.open
  bool user_initiated = false;  // a clicked link or an action with a user gesture
  // The address of the document the program is loading itself (`WebWindow::load_html`), if any.
  std::string_view program_load;
};

NavigationVerdict judge_navigation(const NavigationRequest& request);

// An absolute http or https address with a host: what a browser may be asked to open.
bool is_outside_address(std::string_view url);

}  // namespace ordovane::framework::gtk
