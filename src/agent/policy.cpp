#include "agent/policy.h"

namespace ordovane::policy {

std::string default_perception_mode() { return "cloud"; }

bool CollectionPolicy::within_active_hours(time::TimePoint) const { return true; }

bool CollectionPolicy::should_collect(std::string_view, std::optional<std::string_view>, time::TimePoint) const {
  return collection_enabled;
}

json::Ordered to_ordered(const CollectionPolicy&) { return json::Ordered::object(); }

std::string to_json_text(const CollectionPolicy& policy) { return json::dump(to_ordered(policy)); }

Result<CollectionPolicy> read_policy(const json::Value&) { return fail("not yet"); }

Result<CollectionPolicy> parse_policy(std::string_view text) { return json::read_text(text, read_policy); }

}  // namespace ordovane::policy
