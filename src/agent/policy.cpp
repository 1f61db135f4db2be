#include "agent/policy.h"

#include <date/tz.h>

#include <chrono>
#include <exception>

#include "agent/types.h"
#include "common/text.h"

namespace ordovane::policy {
namespace {

Result<ActiveHours> read_active_hours(const json::Value& value) {
  json::Reader r(value);
  ActiveHours hours;
  hours.start = r.text("start");
  hours.end = r.text("end");
  hours.timezone = r.text("timezone");
  if (auto done = r.finish(); !done) return fail(done.error());
  return hours;
}

// A key that may be missing but, when present, must hold a text: the policy accepts `null` for
// none of its keys, so this is not `Reader::opt_text`.
std::string text_or(json::Reader& r, std::string_view key, std::string fallback) {
  if (r.raw(key) == nullptr) return fallback;
  return r.text(key);
}

// The zone by its exact database name (links included), or nothing. The name only ever selects an
// entry of the library's zone list; it never becomes part of a path.
const date::time_zone* find_zone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string default_perception_mode() { return "cloud"; }

bool CollectionPolicy::within_active_hours(time::TimePoint now) const {
  std::string current;
  try {
    const date::time_zone* zone = find_zone(active_hours.timezone);
    if (zone == nullptr) return true;
    current = date::format("%H:%M", zone->to_local(std::chrono::floor<std::chrono::minutes>(now)));
  } catch (const std::exception&) {
    // A listed name whose zone data cannot be loaded is as good as unknown.
    return true;
  }
  // std::string compares bytewise, the shorter prefix first, which is what the texts are meant for.
  const std::string& start = active_hours.start;
  const std::string& end = active_hours.end;
  if (start <= end) return start <= current && current <= end;
  return current >= start || current <= end;
}

bool CollectionPolicy::should_collect(std::string_view app_name, std::optional<std::string_view> domain,
                                      time::TimePoint now) const {
  if (!collection_enabled) return false;
  if (!within_active_hours(now)) return false;
  const std::string app = text::to_lower(app_name);
  for (const auto& entry : excluded_apps) {
    if (app.find(text::to_lower(entry)) != std::string::npos) return false;
  }
  if (!domain) return true;
  const std::string host = types::normalize_domain(*domain);
  for (const auto& entry : excluded_domains) {
    if (host.ends_with(types::normalize_domain(entry))) return false;
  }
  return true;
}

json::Ordered to_ordered(const CollectionPolicy& p) {
  json::Ordered hours;
  hours["start"] = p.active_hours.start;
  hours["end"] = p.active_hours.end;
  hours["timezone"] = p.active_hours.timezone;

  json::Ordered o;
  o["version"] = p.version;
  o["processingMode"] = p.processing_mode;
  o["activeHours"] = std::move(hours);
  o["excludedApps"] = p.excluded_apps;
  o["excludedDomains"] = p.excluded_domains;
  o["collectWindowTitle"] = p.collect_window_title;
  o["storeFullUrl"] = p.store_full_url;
  o["anonymizeUsers"] = p.anonymize_users;
  o["retentionDays"] = p.retention_days;
  o["collectionEnabled"] = p.collection_enabled;
  o["ocrLevel"] = static_cast<uint64_t>(p.ocr_level);
  o["perceptionMode"] = p.perception_mode;
  return o;
}

std::string to_json_text(const CollectionPolicy& policy) { return json::dump(to_ordered(policy)); }

Result<CollectionPolicy> read_policy(const json::Value& value) {
  json::Reader r(value);
  CollectionPolicy p;
  p.version = r.i64("version");
  p.processing_mode = text_or(r, "processingMode", "");
  p.active_hours = r.field("activeHours", read_active_hours);
  p.excluded_apps = r.list("excludedApps", json::as_text);
  p.excluded_domains = r.list("excludedDomains", json::as_text);
  p.collect_window_title = r.boolean("collectWindowTitle");
  p.store_full_url = r.boolean("storeFullUrl");
  p.anonymize_users = r.boolean("anonymizeUsers");
  p.retention_days = r.i64("retentionDays");
  p.collection_enabled = r.boolean("collectionEnabled");
  p.ocr_level = r.u8("ocrLevel");
  p.perception_mode = text_or(r, "perceptionMode", default_perception_mode());
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

Result<CollectionPolicy> parse_policy(std::string_view text) { return json::read_text(text, read_policy); }

}  // namespace ordovane::policy
