// One call of the page into native code and its one answer, as the web view hands them to the
// router: the call's name, named arguments, calling window and page; the answer's wire form; the
// readers that turn a missing or ill-typed argument into the text the page sees.
//
// The web view (the GTK layer) builds an `Invocation` from each script message and passes a sink that
// sends the answer back; the router and the command bodies use `Args` and answer through `Reply`.
// Thread-safety: `Reply` may be answered from any thread (first answer wins); everything else here
// is a plain value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::framework {

// A JSON answer kept as compact text, from either kind of JSON value the code base writes.
struct JsonText {
  std::string text = "null";

  JsonText() = default;
  JsonText(const json::Value& value);    // NOLINT: implicit, so a body can `return json::Value(…)`
  JsonText(const json::Ordered& value);  // NOLINT
  // Text that is already compact JSON (REQUIRES: valid JSON).
  static JsonText from_compact(std::string compact);
};

// What a command gives back: its value, or the one text the page's promise is rejected with.
using Answer = Result<JsonText>;

struct Invocation {
  std::string command;
  json::Value args = json::Value::object();
  // Set by the web view from what it knows, never from the message: the calling window's label and
  // the address of the page that called.
  std::string window;
  std::string page_url;
};

// The embedded page is served on this scheme and host; nothing else is the embedded page.
inline constexpr std::string_view kAssetScheme = "ordovane";
inline constexpr std::string_view kEmbeddedOrigin = "ordovane://localhost";
// "ordovane://localhost/index.html" for "index.html" or "/index.html".
std::string embedded_url(std::string_view path);
// True for an address of the embedded page: scheme and host exactly those above, followed by the
// end, a path, a query or a fragment ("ordovane://localhost.example/" and "…@host/" are not).
bool is_embedded_page(std::string_view url);

// The page's message: {"cmd": "<name>", "args": {…}}. Arguments that are missing or not an object
// count as no arguments. The window and page address are left for the caller to fill in.
Result<Invocation> parse_message(std::string_view text);
// The answer as the page's script reads it: {"ok": <value>} or {"err": "<text>"}.
std::string envelope(const Answer& answer);

// Argument readers. Every failure is the text the page sees:
//   invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: invalid type: integer `5`, expected a string
// A present `null` is a wrong type for a required argument and "no value" for an optional one.
class Args {
 public:
  explicit Args(const Invocation& call) : command_(call.command), args_(call.args) {}

  Result<std::string> text(std::string_view key) const { return field(key, json::as_text); }
  Result<bool> boolean(std::string_view key) const { return field(key, json::as_bool); }
  Result<double> number(std::string_view key) const { return field(key, json::as_f64); }
  Result<int64_t> i64(std::string_view key) const { return field(key, json::as_i64); }
  Result<uint32_t> u32(std::string_view key) const { return field(key, json::as_u32); }
  // Any JSON value, `null` included.
  Result<json::Value> value(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const { return optional(key, json::as_text); }
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const { return optional(key, json::as_i64); }

  template <class F>
  auto field(std::string_view key, F&& read) const -> Result<typename std::invoke_result_t<F, const json::Value&>::value_type> {
    const json::Value* v = find(key);
    if (v == nullptr) return fail(missing(key));
    auto r = read(*v);
    if (!r) return fail(invalid(key, r.error()));
    return std::move(*r);
  }

  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> Result<std::optional<typename std::invoke_result_t<F, const json::Value&>::value_type>> {
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) return fail(invalid(key, r.error()));
    return std::optional(std::move(*r));
  }

 private:
  const json::Value* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view cause) const;

  std::string command_;
  const json::Value& args_;
};

// The one answer slot of a call. Copies share the slot: the first answer goes to the sink, later
// ones are dropped. When the last copy goes without an answer, the call is rejected with
// "command {name} ended without an answer", so no page promise stays open for ever.
//
// With a `post` function the sink always runs through it (the GTK layer passes the main loop's post,
// so answers reach the web view on the main thread); without one it runs on the answering thread.
class Reply {
 public:
  using Sink = std::function<void(const Answer&)>;
  using Post = std::function<void(std::function<void()>)>;

  Reply(std::string command, Sink sink, Post post = {});

  void answer(Answer answer) const;
  void resolve(JsonText value) const { answer(std::move(value)); }
  void reject(std::string text) const { answer(fail(std::move(text))); }
  bool answered() const;
  // Gives the call up without an answer, not even the one at destruction: for a call whose answer
  // is the process ending (a restart that goes ahead).
  void abandon() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace ordovane::framework
