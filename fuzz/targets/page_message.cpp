// The page's messages as the web view hands their text over, and the argument readers its commands
// read them with: a message is refused with the bridge's text or gives the call it names, with its
// arguments as sent (or none); every reader over every argument, and over one that is missing,
// gives a value of its kind or the text the page sees, naming the argument and the command; the
// router answers each call exactly once; and an answer's envelope reads back as what was answered.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "common/json.h"
#include "framework/core/capability.h"
#include "framework/core/invoke.h"
#include "framework/core/router.h"
#include "fuzz.h"

using namespace ordovane;
using framework::Answer;
using framework::Args;
using framework::Invocation;

namespace {

constexpr std::string_view kMissingKey = "argument-nobody-sends";

std::string prefix(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// A reader's failure for `key`: the fixed text for a missing one, otherwise the prefix and a cause.
template <class T>
void check_refusal(const Result<T>& r, std::string_view key, std::string_view command, bool present) {
  FUZZ_CHECK(!r.has_value());
  if (!present) {
    FUZZ_CHECK(r.error() == prefix(key, command) + fmt::format("command {} missing required key {}", command, key));
    return;
  }
  FUZZ_CHECK(r.error().starts_with(prefix(key, command)));
  FUZZ_CHECK(r.error().size() > prefix(key, command).size());
}

bool fits_i64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

bool fits_u32(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
  const int64_t n = v.get<int64_t>();
  return n >= 0 && n <= std::numeric_limits<uint32_t>::max();
}

// Every reader kind over `key`, whose value is `v` (nullptr: not sent).
void read_every_kind(const Args& args, const std::string& key, const json::Value* v, std::string_view command) {
  const bool present = v != nullptr;

  auto value = args.value(key);
  if (present) {
    FUZZ_CHECK(value.has_value() && *value == *v);
  } else {
    check_refusal(value, key, command, false);
  }

  auto text = args.text(key);
  if (present && v->is_string()) {
    FUZZ_CHECK(text.has_value() && *text == v->get_ref<const std::string&>());
  } else {
    check_refusal(text, key, command, present);
  }

  auto boolean = args.boolean(key);
  if (present && v->is_boolean()) {
    FUZZ_CHECK(boolean.has_value() && *boolean == v->get<bool>());
  } else {
    check_refusal(boolean, key, command, present);
  }

  auto number = args.number(key);
  if (present && v->is_number()) {
    FUZZ_CHECK(number.has_value() && *number == v->get<double>());
  } else {
    check_refusal(number, key, command, present);
  }

  auto i64 = args.i64(key);
  if (present && fits_i64(*v)) {
    FUZZ_CHECK(i64.has_value() && json::Value(*i64) == *v);
  } else {
    check_refusal(i64, key, command, present);
  }

  auto u32 = args.u32(key);
  if (present && fits_u32(*v)) {
    FUZZ_CHECK(u32.has_value() && json::Value(*u32) == *v);
  } else {
    check_refusal(u32, key, command, present);
  }

  // The optional readers: not sent and `null` are "no value", anything else reads as the required one.
  auto opt_text = args.opt_text(key);
  auto opt_i64 = args.opt_i64(key);
  if (!present || v->is_null()) {
    FUZZ_CHECK(opt_text.has_value() && !opt_text->has_value());
    FUZZ_CHECK(opt_i64.has_value() && !opt_i64->has_value());
    return;
  }
  FUZZ_CHECK(opt_text.has_value() == text.has_value());
  if (opt_text) FUZZ_CHECK(**opt_text == *text);
  if (!opt_text) FUZZ_CHECK(opt_text.error() == text.error());
  FUZZ_CHECK(opt_i64.has_value() == i64.has_value());
  if (opt_i64) FUZZ_CHECK(**opt_i64 == *i64);
  if (!opt_i64) FUZZ_CHECK(opt_i64.error() == i64.error());
}

framework::Router& router() {
  static framework::Router r = [] {
    framework::Capability c;
    c.identifier = "fuzz";
    c.windows = {"main"};
    c.permissions = {"core:default"};
    auto authority = framework::Authority::resolve(framework::framework_manifests(), c);
    FUZZ_CHECK(authority.has_value());
    // Task commands would need threads; the readers are the same on the main thread.
    framework::Router made(std::move(*authority),
                           [](std::function<void()>) -> Result<void> { return fail("no threads"); });
    auto added = made.add("read_arguments", framework::Router::Run::main_thread, [](const Invocation& call) -> Answer {
      Args args(call);
      for (const auto& [key, value] : call.args.items()) {
        if (auto read = args.value(key); !read) return fail(read.error());
      }
      return framework::JsonText(call.args);
    });
    FUZZ_CHECK(added.has_value());
    return made;
  }();
  return r;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  static const std::string refused_prefix = "invalid invoke message: ";

  auto call = framework::parse_message(text);
  auto value = json::parse(text);
  if (!call) {
    FUZZ_CHECK(call.error().starts_with(refused_prefix) && call.error().size() > refused_prefix.size());
    // Refused only for text that is no JSON, no object, or no text under "cmd".
    FUZZ_CHECK(!value || !value->is_object() || !value->contains("cmd") || !(*value)["cmd"].is_string());
    return 0;
  }
  FUZZ_CHECK(value.has_value() && value->is_object());
  FUZZ_CHECK(call->command == (*value)["cmd"].get_ref<const std::string&>());
  FUZZ_CHECK(call->args.is_object());
  if (value->contains("args") && (*value)["args"].is_object()) {
    FUZZ_CHECK(call->args == (*value)["args"]);
  } else {
    FUZZ_CHECK(call->args.empty());
  }
  // Who called is for the web view to say, never the message.
  FUZZ_CHECK(call->window.empty() && call->page_url.empty());

  const Args args(*call);
  for (const auto& [key, v] : call->args.items()) read_every_kind(args, key, &v, call->command);
  if (!call->args.contains(kMissingKey)) read_every_kind(args, std::string(kMissingKey), nullptr, call->command);

  // The envelopes the page's script reads.
  auto ok = json::parse(framework::envelope(framework::JsonText(call->args)));
  FUZZ_CHECK(ok.has_value() && ok->size() == 1 && (*ok)["ok"] == call->args);
  auto err = json::parse(framework::envelope(fail(call->command)));
  FUZZ_CHECK(err.has_value() && err->size() == 1 && (*err)["err"] == call->command);

  // The router: one answer, given before `invoke` returns for a command on the main thread, and
  // no other once the reply goes.
  Invocation routed = *call;
  routed.window = "main";
  routed.page_url = framework::embedded_url("index.html");
  std::vector<Answer> answers;
  {
    framework::Reply reply(routed.command, [&](const Answer& a) { answers.push_back(a); });
    router().invoke(routed, reply);
    FUZZ_CHECK(answers.size() == 1);
  }
  FUZZ_CHECK(answers.size() == 1);
  if (routed.command == "read_arguments") {
    FUZZ_CHECK(answers[0].has_value() && answers[0]->text == json::dump(call->args));
  } else if (!routed.command.starts_with("plugin:")) {
    FUZZ_CHECK(!answers[0].has_value() && answers[0].error() == framework::not_found(routed.command));
  } else {
    FUZZ_CHECK(!answers[0].has_value());
  }
  return 0;
}
