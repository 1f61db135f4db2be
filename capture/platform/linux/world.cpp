#include "capture/platform/linux/world.h"

#include <algorithm>
#include <utility>

namespace vistrel::sim {
namespace {

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool contains(const platform::Rect& r, platform::Point p) {
  return p.x >= r.origin.x && p.y >= r.origin.y && p.x < r.origin.x + r.size.width &&
         p.y < r.origin.y + r.size.height;
}

}  // namespace

World::World(Scenario scenario, std::optional<std::filesystem::path> permission_file)
    : scenario_(std::move(scenario)),
      permission_file_(std::move(permission_file)),
      real_start_(std::chrono::steady_clock::now()) {
  start_ms_ = scenario_.start_ms.value_or(system_now_ms());
  front_ = scenario_.front;
  if (scenario_.pointer) {
    pointer_ = *scenario_.pointer;
  } else if (!scenario_.screens.empty()) {
    const auto& first = scenario_.screens.front();
    pointer_ = {first.origin.x + first.size.width / 2, first.origin.y + first.size.height / 2};
  }
  pasteboard_change_count_ = scenario_.pasteboard_change_count;
  pasteboard_text_ = scenario_.pasteboard_text;
  for (const auto& app : scenario_.apps) {
    Node node;
    node.pid = app.pid;
    node.application = true;
    node.attributes = app.attributes;
    // What an application element says of itself unless the scenario says otherwise.
    node.attributes.try_emplace("AXRole", "AXApplication");
    if (app.name) node.attributes.try_emplace("AXTitle", *app.name);
    nodes_.push_back(std::move(node));
    const size_t index = nodes_.size() - 1;
    for (const auto& window : app.windows) add_element(window, app.pid, index);
  }
  if (scenario_.call_log) call_file_.open(*scenario_.call_log, std::ios::app);
}

void World::add_element(const ScenarioElement& element, int32_t pid, size_t parent) {
  Node node;
  node.id = element.id;
  node.pid = pid;
  node.parent = parent;
  node.attributes = element.attributes;
  node.failing = element.failing;
  nodes_.push_back(std::move(node));
  const size_t index = nodes_.size() - 1;
  nodes_[parent].children.push_back(index);
  if (!element.id.empty()) ids_.emplace(element.id, index);
  for (const auto& child : element.children) add_element(child, pid, index);
}

int64_t World::elapsed_ms() const {
  if (scenario_.time == TimeMode::real_time) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - real_start_).count();
  }
  std::lock_guard lock(mutex_);
  return virtual_elapsed_ms_;
}

void World::set_virtual_elapsed(int64_t elapsed_ms) {
  std::lock_guard lock(mutex_);
  virtual_elapsed_ms_ = elapsed_ms;
}

int64_t World::now_ms() const {
  const int64_t elapsed = elapsed_ms();
  std::lock_guard lock(mutex_);
  return start_ms_ + elapsed + clock_offset_ms_;
}

void World::set_clock(int64_t now_ms) {
  const int64_t elapsed = elapsed_ms();
  std::lock_guard lock(mutex_);
  clock_offset_ms_ = now_ms - start_ms_ - elapsed;
}

void World::shift_clock(int64_t delta_ms) {
  std::lock_guard lock(mutex_);
  clock_offset_ms_ += delta_ms;
}

std::optional<platform::FrontApplication> World::front() const {
  std::lock_guard lock(mutex_);
  if (!front_) return std::nullopt;
  for (const auto& app : scenario_.apps) {
    if (app.pid == *front_) return platform::FrontApplication{app.name, app.bundle_id, app.pid};
  }
  return std::nullopt;
}

void World::set_front(std::optional<int32_t> pid) {
  std::lock_guard lock(mutex_);
  front_ = pid;
}

platform::Point World::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void World::set_pointer(platform::Point at) {
  std::lock_guard lock(mutex_);
  pointer_ = at;
}

int64_t World::pasteboard_change_count() const {
  std::lock_guard lock(mutex_);
  return pasteboard_change_count_;
}

std::optional<std::string> World::pasteboard_text() const {
  std::lock_guard lock(mutex_);
  return pasteboard_text_;
}

void World::change_pasteboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  ++pasteboard_change_count_;
  pasteboard_text_ = std::move(text);
}

std::optional<size_t> World::node_by_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> World::application_node(int32_t pid) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].application && nodes_[i].pid == pid) return i;
  }
  return std::nullopt;
}

std::optional<platform::AXValue> World::resolve(const Value& value) const {
  return std::visit(
      [&](const auto& v) -> std::optional<platform::AXValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ref>) {
          auto it = ids_.find(v.id);
          if (it == ids_.end()) return std::nullopt;
          return platform::AXValue{std::make_shared<SimElement>(it->second)};
        } else if constexpr (std::is_same_v<T, Value::List>) {
          platform::AXValue::List list;
          for (const auto& element : v) {
            auto resolved = resolve(element);
            if (!resolved) return std::nullopt;
            list.push_back(std::move(*resolved));
          }
          return platform::AXValue{std::move(list)};
        } else {
          return platform::AXValue{v};
        }
      },
      value.value);
}

std::optional<platform::AXValue> World::attribute(size_t node, const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (node >= nodes_.size()) return std::nullopt;
  const Node& n = nodes_[node];
  for (const auto& app : scenario_.apps) {
    if (app.pid == n.pid && app.unresponsive) return std::nullopt;
  }
  if (std::find(n.failing.begin(), n.failing.end(), name) != n.failing.end()) return std::nullopt;
  if (auto it = n.attributes.find(name); it != n.attributes.end()) return resolve(it->second);
  if (name == "AXParent" && n.parent) return platform::AXValue{std::make_shared<SimElement>(*n.parent)};
  if (name == "AXChildren") {
    platform::AXValue::List children;
    for (size_t child : n.children) children.push_back(platform::AXValue{std::make_shared<SimElement>(child)});
    return platform::AXValue{std::move(children)};
  }
  return std::nullopt;
}

bool World::set_attribute(const std::string& id, const std::string& name, std::optional<Value> value) {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  auto& attributes = nodes_[it->second].attributes;
  if (value) {
    attributes.insert_or_assign(name, std::move(*value));
  } else {
    attributes.erase(name);
  }
  return true;
}

std::optional<platform::Rect> World::frame_of(size_t node) const {
  const auto& attributes = nodes_[node].attributes;
  auto position = attributes.find("AXPosition");
  auto size = attributes.find("AXSize");
  if (position == attributes.end() || size == attributes.end()) return std::nullopt;
  const auto* p = std::get_if<platform::Point>(&position->second.value);
  const auto* s = std::get_if<platform::Size>(&size->second.value);
  if (p == nullptr || s == nullptr) return std::nullopt;
  return platform::Rect{*p, *s};
}

// An element without a frame is never hit itself, but its children may be.
std::optional<size_t> World::hit(size_t node, platform::Point at) const {
  auto frame = frame_of(node);
  if (frame && !contains(*frame, at)) return std::nullopt;
  for (size_t child : nodes_[node].children) {
    if (auto found = hit(child, at)) return found;
  }
  if (frame) return node;
  return std::nullopt;
}

std::optional<size_t> World::element_at(platform::Point at) const {
  std::lock_guard lock(mutex_);
  auto answers = [&](size_t node) {
    return std::none_of(scenario_.apps.begin(), scenario_.apps.end(), [&](const ScenarioApp& app) {
      return app.pid == nodes_[node].pid && app.unresponsive;
    });
  };
  for (const auto& hit : scenario_.hits) {
    if (!contains(hit.rect, at)) continue;
    auto it = ids_.find(hit.element);
    if (it == ids_.end() || !answers(it->second)) return std::nullopt;
    return it->second;
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].application && front_ && nodes_[i].pid == *front_) order.push_back(i);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].application && !(front_ && nodes_[i].pid == *front_)) order.push_back(i);
  }
  for (size_t app : order) {
    for (size_t window : nodes_[app].children) {
      auto found = hit(window, at);
      if (!found) continue;
      for (const auto& scripted : scenario_.apps) {
        if (scripted.pid == nodes_[app].pid && scripted.unresponsive) return std::nullopt;
      }
      return found;
    }
  }
  return std::nullopt;
}

int64_t World::next_attempt(const Knob& knob) {
  std::lock_guard lock(mutex_);
  return ++attempts_[&knob];
}

void World::log_call(std::string line) {
  std::lock_guard lock(mutex_);
  if (call_file_.is_open()) {
    call_file_ << line << '\n';
    call_file_.flush();
  }
  calls_.push_back(std::move(line));
}

std::vector<std::string> World::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace vistrel::sim
