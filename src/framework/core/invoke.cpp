#include "framework/core/invoke.h"

#include <fmt/format.h>

namespace ordovane::framework {

JsonText::JsonText(const json::Value& value) : text(json::dump(value)) {}
JsonText::JsonText(const json::Ordered& value) : text(json::dump(value)) {}

JsonText JsonText::from_compact(std::string compact) {
  JsonText out;
  out.text = std::move(compact);
  return out;
}

std::string embedded_url(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", kEmbeddedOrigin, path);
}

bool is_embedded_page(std::string_view url) {
  if (!url.starts_with(kEmbeddedOrigin)) return false;
  url.remove_prefix(kEmbeddedOrigin.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

Result<Invocation> parse_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("invalid invoke message: {}", value.error()));
  json::Reader r(*value);
  Invocation call;
  call.command = r.text("cmd");
  if (auto done = r.finish(); !done) return fail(fmt::format("invalid invoke message: {}", done.error()));
  if (const json::Value* args = r.raw("args"); args != nullptr && args->is_object()) call.args = *args;
  return call;
}

std::string envelope(const Answer& answer) {
  if (answer) return fmt::format("{{\"ok\":{}}}", answer->text);
  json::Value err = json::Value::object();
  err["err"] = answer.error();
  return json::dump(err);
}

Result<json::Value> Args::value(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fail(missing(key));
  return *v;
}

const json::Value* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

struct Reply::Slot {
  std::string command;
  Sink sink;
  Post post;
  std::atomic<bool> answered{false};

  void deliver(Answer answer) {
    if (answered.exchange(true)) return;
    if (post) {
      post([sink = sink, answer = std::move(answer)] { sink(answer); });
    } else {
      sink(answer);
    }
  }

  ~Slot() {
    try {
      deliver(fail(fmt::format("command {} ended without an answer", command)));
    } catch (...) {
    }
  }
};

Reply::Reply(std::string command, Sink sink, Post post) : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->sink = std::move(sink);
  slot_->post = std::move(post);
}

void Reply::answer(Answer answer) const { slot_->deliver(std::move(answer)); }

bool Reply::answered() const { return slot_->answered.load(); }

void Reply::abandon() const { slot_->answered.store(true); }

}  // namespace ordovane::framework
