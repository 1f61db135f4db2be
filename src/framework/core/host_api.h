// The page's host API, `window.ordovaneHost` (page/host_api.js, embedded in the program): the
// script the web view injects before the page's own. Its one transport function is given by the
// caller, so the real web view (script messages with reply) and the browser tests (a scripted
// bridge, a loopback harness) run the very same script.
//
// The transport is a JavaScript expression for a function that takes the message text
// ({"cmd":…,"args":…}, `parse_message`) and returns a promise of the answer's envelope text
// ({"ok":…} or {"err":"…"}, `envelope`). Events come back through `delivery_script`.
// Pure functions over read-only data; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ordovane::framework {

// The script with `transport` bound, ready to inject.
std::string host_api_script(std::string_view transport);

// The script alone, as embedded; it takes its transport from `globalThis.__ordovaneTransport`.
std::string host_api_source();

}  // namespace ordovane::framework
