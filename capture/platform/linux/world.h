// The mutable state of the simulated desktop: the clock, the front application, the pointer, the
// pasteboard, the accessibility elements and their attributes, the screenshot attempts and the
// call log. One World per stand-in; the main loop changes it as the timeline runs, and every
// stand-in service reads it. One mutex guards it all (a leaf lock: nothing else is taken while it is
// held); the main thread and the screenshot worker both use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/accessibility.h"
#include "capture/platform/workspace.h"
#include "capture/platform/linux/scenario.h"

namespace vistrel::sim {

// An accessibility element of the stand-in: a node of the World's element table, or the
// system-wide element.
class SimElement final : public platform::Element {
 public:
  static constexpr size_t kSystemWide = static_cast<size_t>(-1);
  explicit SimElement(size_t node) : node_(node) {}
  // An application element (its node may be missing when the scenario does not know the process).
  SimElement(size_t node, int32_t application_pid) : node_(node), application_pid_(application_pid) {}
  size_t node() const { return node_; }
  std::optional<int32_t> application_pid() const { return application_pid_; }

 private:
  size_t node_;
  std::optional<int32_t> application_pid_;
};

class World {
 public:
  struct Node {
    std::string id;
    int32_t pid = 0;
    bool application = false;
    std::optional<size_t> parent;
    std::vector<size_t> children;
    std::map<std::string, Value> attributes;
    std::vector<std::string> failing;  // attributes whose copy fails
  };

  World(Scenario scenario, std::optional<std::filesystem::path> permission_file);

  // Fixed for the stand-in's life.
  const Scenario& scenario() const { return scenario_; }
  const std::optional<std::filesystem::path>& permission_file() const { return permission_file_; }

  // Time: the virtual or real time since the start, and the wall clock built on it.
  int64_t elapsed_ms() const;
  void set_virtual_elapsed(int64_t elapsed_ms);
  int64_t now_ms() const;
  void set_clock(int64_t now_ms);
  void shift_clock(int64_t delta_ms);

  std::optional<platform::FrontApplication> front() const;
  void set_front(std::optional<int32_t> pid);
  // Origin top left, as the scenario writes it.
  platform::Point pointer() const;
  void set_pointer(platform::Point at);
  int64_t pasteboard_change_count() const;
  std::optional<std::string> pasteboard_text() const;
  void change_pasteboard(std::optional<std::string> text);

  // Accessibility elements.
  std::optional<size_t> node_by_id(const std::string& id) const;
  std::optional<size_t> application_node(int32_t pid) const;
  // The attribute as the element answers it; none when it has no such attribute or its
  // application does not answer.
  std::optional<platform::AXValue> attribute(size_t node, const std::string& name) const;
  // Sets or (with none) removes an attribute; false when no element has the id.
  bool set_attribute(const std::string& id, const std::string& name, std::optional<Value> value);
  // The element of the first hit rectangle that holds the point, else the deepest element whose
  // frame holds it, front application first; none when the application under it does not answer.
  std::optional<size_t> element_at(platform::Point at) const;

  // The number of this attempt of a screenshot step, from 1.
  int64_t next_attempt(const Knob& knob);

  // Appends one line to the call log (and its file, when the scenario names one).
  void log_call(std::string line);
  std::vector<std::string> calls() const;

 private:
  void add_element(const ScenarioElement& element, int32_t pid, size_t parent);
  std::optional<platform::AXValue> resolve(const Value& value) const;
  std::optional<platform::Rect> frame_of(size_t node) const;
  std::optional<size_t> hit(size_t node, platform::Point at) const;

  const Scenario scenario_;
  const std::optional<std::filesystem::path> permission_file_;
  const std::chrono::steady_clock::time_point real_start_;

  mutable std::mutex mutex_;
  int64_t start_ms_ = 0;
  int64_t virtual_elapsed_ms_ = 0;
  int64_t clock_offset_ms_ = 0;
  std::optional<int32_t> front_;
  platform::Point pointer_;
  int64_t pasteboard_change_count_ = 0;
  std::optional<std::string> pasteboard_text_;
  std::vector<Node> nodes_;
  std::map<std::string, size_t> ids_;
  std::map<const Knob*, int64_t> attempts_;
  std::vector<std::string> calls_;
  std::ofstream call_file_;
};

}  // namespace vistrel::sim
