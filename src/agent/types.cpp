#include "agent/types.h"

#include "common/text.h"

namespace ordovane::types {

json::Ordered to_ordered(const WorkEvent& e) {
  json::Ordered o;
  o["id"] = e.id;
  o["organizationId"] = e.organization_id;
  o["userId"] = e.user_id;
  o["deviceId"] = e.device_id;
  o["startedAt"] = e.started_at;
  o["endedAt"] = e.ended_at;
  o["durationSeconds"] = e.duration_seconds;
  o["appName"] = e.app_name;
  if (e.window_title) o["windowTitle"] = *e.window_title;
  if (e.url) o["url"] = *e.url;
  if (e.domain) o["domain"] = *e.domain;
  o["isActive"] = e.is_active;
  return o;
}

std::string to_json_text(const WorkEvent& event) { return json::dump(to_ordered(event)); }

json::Value to_json_value(const WorkEvent& event) {
  const json::Ordered ordered = to_ordered(event);
  json::Value v = json::Value::object();
  for (const auto& [key, value] : ordered.items()) v[key] = json::Value(value);
  return v;
}

Result<WorkEvent> read_work_event(const json::Value& value) {
  json::Reader r(value);
  WorkEvent e;
  e.id = r.text("id");
  e.organization_id = r.text("organizationId");
  e.user_id = r.text("userId");
  e.device_id = r.text("deviceId");
  e.started_at = r.text("startedAt");
  e.ended_at = r.text("endedAt");
  e.duration_seconds = r.i64("durationSeconds");
  e.app_name = r.text("appName");
  e.window_title = r.opt_text("windowTitle");
  e.url = r.opt_text("url");
  e.domain = r.opt_text("domain");
  e.is_active = r.boolean("isActive");
  if (auto done = r.finish(); !done) return fail(done.error());
  return e;
}

Result<WorkEvent> parse_work_event(std::string_view text) { return json::read_text(text, read_work_event); }

// ---- The old queue file ----

Result<LocalQueue> read_local_queue(const json::Value& value) {
  json::Reader r(value);
  LocalQueue q;
  q.events = r.opt_list("events", read_work_event).value_or(std::vector<WorkEvent>{});
  if (auto done = r.finish(); !done) return fail(done.error());
  return q;
}

Result<LocalQueue> parse_local_queue(std::string_view text) { return json::read_text(text, read_local_queue); }

// ---- Domains ----

std::string normalize_domain(std::string_view address) {
  std::string_view rest = address;
  // The first "://" wherever it is, so an address inside a scheme-less query wins over its host.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  // Before lower-casing, so an upper-case "WWW." stays part of the host.
  while (rest.starts_with("www.")) rest.remove_prefix(4);
  return text::to_lower(rest);
}

}  // namespace ordovane::types
