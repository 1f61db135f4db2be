#include "trace/trace.h"

#include <optional>
#include <utility>

#include "agent/classify.h"
#include "agent/masker.h"
#include "agent/types.h"

namespace ordovane::trace {
namespace {

// The string under `key` of an object, or nothing when it is missing or of another type.
std::optional<std::string_view> string_at(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

void mask_text(json::Value& text) {
  if (text.is_string()) text = masker::mask(text.get_ref<const std::string&>()).masked_text;
}

void mask_member(json::Value& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) mask_text(*it);
}

// Whether the recording rules let this line be kept at all.
bool recordable(const json::Value& line, const policy::CollectionPolicy& policy, time::TimePoint now) {
  std::string_view app;
  std::optional<std::string> host;
  if (line.is_object()) {
    app = string_at(line, "app").value_or("");
    if (auto url = string_at(line, "url")) host = types::normalize_domain(*url);
  }
  if (classify::is_secret_bearing_app(app)) return false;
  return policy.should_collect(app, host ? std::optional<std::string_view>(*host) : std::nullopt, now);
}

// Everything after the recording test; only objects are changed.
void rewrite(json::Value& line, const policy::CollectionPolicy& policy) {
  if (!line.is_object()) return;

  // Judged on the address and title as they arrived, before masking or the policy touch them.
  if (classify::is_credential_screen(string_at(line, "url"), string_at(line, "windowTitle"))) {
    line.erase("screenshotFull");
    line.erase("screenshotCrop");
  }

  mask_member(line, "targetOcrText");
  mask_member(line, "windowTitle");
  auto target = line.find("target");
  const bool has_target = target != line.end() && target->is_object();
  if (has_target) {
    mask_member(*target, "windowTitle");
    mask_member(*target, "label");
    mask_member(*target, "value");
    // Texts read from the screen around the element carry as much as its label does.
    if (auto nearby = target->find("nearbyText"); nearby != target->end() && nearby->is_array()) {
      for (auto& text : *nearby) mask_text(text);
    }
  }

  if (!policy.collect_window_title) {
    if (has_target) target->erase("windowTitle");
    line.erase("windowTitle");
  }

  if (policy.store_full_url) {
    if (auto url = line.find("url"); url != line.end() && url->is_string()) {
      *url = strip_url_secrets(url->get_ref<const std::string&>());
    }
  } else {
    line.erase("url");
  }
}

// The end of a URI scheme ("https:") at the start of `address`, or nothing when it has none.
std::optional<size_t> scheme_end(std::string_view address) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (address.empty() || !is_alpha(address[0])) return std::nullopt;
  for (size_t i = 1; i < address.size(); ++i) {
    char c = address[i];
    if (c == ':') return i + 1;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string shape_trace_lines(std::string_view lines, const policy::CollectionPolicy& policy, time::TimePoint now) {
  std::string out;
  out.reserve(lines.size());
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string_view piece = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (piece.empty()) continue;

    auto line = json::parse(piece);
    if (!line) continue;
    if (!recordable(*line, policy, now)) continue;
    rewrite(*line, policy);
    out += json::dump(*line);
    out += '\n';
  }
  return out;
}

std::string strip_url_secrets(std::string_view address) {
  std::string_view kept = address.substr(0, address.find_first_of("?#"));

  // The authority follows "//" right after the scheme (or at the very start of a scheme-relative
  // address); its user information ends at its last "@". Other texts have no authority to clean.
  size_t authority = scheme_end(kept).value_or(0);
  if (kept.substr(authority).starts_with("//")) {
    authority += 2;
    const std::string_view rest = kept.substr(authority);
    const std::string_view host_part = rest.substr(0, rest.find('/'));
    if (auto at = host_part.rfind('@'); at != std::string_view::npos) {
      return std::string(kept.substr(0, authority)) + std::string(rest.substr(at + 1));
    }
  }
  return std::string(kept);
}

json::Ordered to_ordered(const UploadSummary& summary) {
  json::Ordered o;
  o["sessionId"] = summary.session_id;
  o["bundles"] = summary.bundles;
  o["frames"] = summary.frames;
  return o;
}

std::string to_json_text(const UploadSummary& summary) { return json::dump(to_ordered(summary)); }

}  // namespace ordovane::trace
