#include "capture/core/ax_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/capture_framing.h"
#include "common/text.h"

namespace vistrel {
namespace {

using platform::AXValue;
using platform::ElementRef;

constexpr std::string_view kRole = "AXRole";
constexpr std::string_view kSubrole = "AXSubrole";
constexpr std::string_view kTitle = "AXTitle";
constexpr std::string_view kDescription = "AXDescription";
constexpr std::string_view kValue = "AXValue";
constexpr std::string_view kParent = "AXParent";
constexpr std::string_view kChildren = "AXChildren";
constexpr std::string_view kSecureTextField = "AXSecureTextField";

// The most an action record's texts from the screen weigh once written: each at its bound, and each
// character of it escaped to six bytes (a control character becomes \u00XX). What is left of the
// frame's JSON limit holds the record's keys, numbers and the application's names.
constexpr size_t kNames = 4 + static_cast<size_t>(AXProbe::kMaxAncestors);  // role, subrole, identifier, role description, path
constexpr size_t kTexts = 2 + AXProbe::kNearbyTexts;   // help, window title, nearby texts
constexpr size_t kWorstTextBytes = 6 * (kNames * AXProbe::kMaxNameLength + kTexts * AXProbe::kMaxTextLength +
                                        AXProbe::kMaxLabelLength + AXProbe::kMaxUrlLength);
static_assert(kWorstTextBytes + 8192 <= ordovane::capture_framing::kMaxJsonLength);

// The text cut to its first `limit` characters, never inside one. Invalid UTF-8 is repaired as the
// writer would, after the cut, so the bound holds for what is written.
std::optional<std::string> bounded(std::optional<std::string> text, size_t limit) {
  if (!text) return text;
  if (text->size() > limit) *text = ordovane::text::first_code_points(*text, limit);
  if (!ordovane::text::is_valid_utf8(*text)) *text = ordovane::text::lossy_utf8(*text);
  return text;
}

}  // namespace

std::optional<std::string> AXProbe::str(const ElementRef& element, std::string_view attribute) {
  auto value = ax_.copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v.empty()) return std::nullopt;
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else {
          return std::nullopt;
        }
      },
      value->value);
}

ElementRef AXProbe::element_attr(const ElementRef& element, std::string_view attribute) {
  auto value = ax_.copy_attribute(element, attribute);
  if (!value) return nullptr;
  if (const auto* found = std::get_if<ElementRef>(&value->value)) return *found;
  return nullptr;
}

std::vector<ElementRef> AXProbe::children(const ElementRef& element) {
  auto value = ax_.copy_attribute(element, kChildren);
  if (!value) return {};
  const auto* list = std::get_if<AXValue::List>(&value->value);
  if (list == nullptr) return {};
  std::vector<ElementRef> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    const auto* child = std::get_if<ElementRef>(&item.value);
    // A list that holds anything but elements is not a list of elements.
    if (child == nullptr || *child == nullptr) return {};
    out.push_back(*child);
  }
  return out;
}

bool AXProbe::is_secure(const ElementRef& element) {
  return str(element, kSubrole) == kSecureTextField || str(element, kRole) == kSecureTextField;
}

std::optional<std::array<double, 4>> AXProbe::frame(const ElementRef& element) {
  auto position = ax_.copy_attribute(element, "AXPosition");
  auto size = ax_.copy_attribute(element, "AXSize");
  if (!position || !size) return std::nullopt;
  const auto* p = std::get_if<platform::Point>(&position->value);
  const auto* s = std::get_if<platform::Size>(&size->value);
  if (p == nullptr || s == nullptr) return std::nullopt;
  return std::array<double, 4>{p->x, p->y, s->width, s->height};
}

std::optional<AXTarget> AXProbe::element_at(platform::Point point, std::optional<int32_t> pid) {
  (void)pid;
  ElementRef system = ax_.system_wide();
  ax_.set_messaging_timeout(system, kLookupTimeout);
  ElementRef element =
      ax_.element_at_position(system, static_cast<float>(point.x), static_cast<float>(point.y));
  if (!element) return std::nullopt;

  AXTarget target;
  target.role = bounded(str(element, kRole), kMaxNameLength);
  target.subrole = bounded(str(element, kSubrole), kMaxNameLength);
  // A secure field's value is its secret: it is never asked for.
  target.secure = is_secure(element);
  target.label = str(element, kTitle);
  if (!target.label) target.label = str(element, kDescription);
  if (!target.label && !target.secure) target.label = str(element, kValue);
  target.label = bounded(std::move(target.label), kMaxLabelLength);
  target.identifier = bounded(str(element, "AXIdentifier"), kMaxNameLength);
  target.role_description = bounded(str(element, "AXRoleDescription"), kMaxNameLength);
  target.help = bounded(str(element, "AXHelp"), kMaxTextLength);

  // Up the ancestors; the path is built innermost first and turned round at the end.
  ElementRef current = element;
  for (int seen = 1; current; ++seen) {
    if (auto role = str(current, kRole)) {
      if (*role == "AXWindow") target.window_title = bounded(str(current, kTitle), kMaxTextLength);
      target.path.push_back(*bounded(std::move(role), kMaxNameLength));
    }
    if (seen == kMaxAncestors) break;
    current = element_attr(current, kParent);
  }
  std::reverse(target.path.begin(), target.path.end());

  if (ElementRef parent = element_attr(element, kParent)) {
    auto siblings = children(parent);
    if (siblings.size() > kNearbyChildren) siblings.resize(kNearbyChildren);
    for (const auto& sibling : siblings) {
      if (target.nearby_text.size() == kNearbyTexts) break;
      auto text = str(sibling, kTitle);
      if (!text) text = str(sibling, kDescription);
      if (text) target.nearby_text.push_back(*bounded(std::move(text), kMaxTextLength));
    }
  }

  if (target.secure) target.label.reset();
  target.frame = frame(element);
  return target;
}

ElementRef AXProbe::front_window(int32_t pid) {
  ElementRef app = ax_.application(pid);
  if (!app) return nullptr;
  ax_.set_messaging_timeout(app, kApplicationTimeout);
  if (ElementRef focused = element_attr(app, "AXFocusedWindow")) return focused;
  return element_attr(app, "AXMainWindow");
}

std::optional<std::string> AXProbe::front_window_title(int32_t pid) {
  ElementRef window = front_window(pid);
  if (!window) return std::nullopt;
  return bounded(str(window, kTitle), kMaxTextLength);
}

std::optional<std::string> AXProbe::front_url(int32_t pid) {
  ElementRef window = front_window(pid);
  if (!window) return std::nullopt;
  std::deque<std::pair<ElementRef, int>> queue;
  queue.emplace_back(std::move(window), 0);
  for (int examined = 0; !queue.empty() && examined < kMaxExamined; ++examined) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    if (str(element, kRole) == "AXWebArea") {
      auto url = ax_.copy_attribute(element, "AXURL");
      if (!url) return std::nullopt;
      if (const auto* address = std::get_if<platform::AXUrl>(&url->value)) {
        return bounded(address->absolute, kMaxUrlLength);
      }
      if (const auto* text = std::get_if<std::string>(&url->value)) return bounded(*text, kMaxUrlLength);
      return std::nullopt;
    }
    if (depth <= kMaxExpandedDepth) {
      for (auto& child : children(element)) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace vistrel
