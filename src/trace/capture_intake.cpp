#include "trace/capture_intake.h"

#include <limits>
#include <optional>
#include <utility>

#include "agent/classify.h"
#include "agent/helper.h"
#include "agent/types.h"
#include "common/capture_framing.h"
#include "common/ids.h"
#include "trace/trace.h"
#include "trace/trace_cache.h"

namespace ordovane::trace_transport {
namespace {

namespace framing = capture_framing;

constexpr int kProtocolVersion = 2;

time::Clock& clock_of(Service& service) { return service.clock; }

int64_t now_ms(Service& service) { return time::unix_millis(service.clock.now_utc()); }

// The text under `key` of an object, or nothing when it is missing or of another type.
const std::string* text_at(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The session's start: a top-level "startedAtMs" that is a JSON integer within signed 64 bits,
// else now.
int64_t session_start(const json::Value& message, Service& service) {
  auto it = message.find("startedAtMs");
  if (it != message.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(it->get<uint64_t>());
    }
  }
  return now_ms(service);
}

Job make_job(std::string id, std::string_view session_id, const Session& session, std::string_view operation,
             json::Value metadata, std::string payload) {
  Job job;
  job.id = std::move(id);
  job.owner = session.owner;
  job.session = std::string(session_id);
  job.started = session.started;
  job.operation = std::string(operation);
  job.metadata = std::move(metadata);
  job.payload = std::move(payload);
  return job;
}

// REQUIRES: `sessions` held, `session` in it under `session_id`.
Result<void> take_frame(Service& service, std::string_view session_id, Session& session, json::Value message,
                        std::string payload, const policy::CollectionPolicy& policy) {
  const std::string sha = hash(payload);
  const std::string frame_id = ids::uuid_v4();
  message["protocolVersion"] = kProtocolVersion;
  message["frameId"] = frame_id;
  message["sha256"] = sha;
  message["contentType"] = "image/jpeg";

  // The front window when the frame arrives describes it; the capture program sends no address.
  auto context = helper::get_context();
  if (!context) return fail(std::move(context.error()));
  message["app"] = context->app_name;
  if (!context->url) {
    message["url"] = nullptr;
  } else if (policy.store_full_url) {
    message["url"] = trace::strip_url_secrets(*context->url);
  } else {
    message["url"] = types::normalize_domain(*context->url);
  }
  message["capturedAtMs"] = now_ms(service);
  message["type"] = nullptr;

  if (auto submitted = service.submit(make_job(frame_id, session_id, session, kOperationFrame, std::move(message),
                                               std::move(payload)));
      !submitted) {
    return submitted;
  }
  session.frames.push_back(json::Value{{"frameId", frame_id}, {"sha256", sha}});
  return {};
}

// REQUIRES: `sessions` held, `session` in it under `session_id`.
Result<void> take_line(Service& service, std::string_view session_id, Session& session, json::Value& message,
                       LineList list, const policy::CollectionPolicy& policy) {
  json::Value event = nullptr;
  if (auto it = message.find("event"); it != message.end()) event = std::move(*it);

  if (event.is_object()) {
    if (!policy.collect_window_title) {
      if (auto target = event.find("target"); target != event.end() && target->is_object()) {
        target->erase("windowTitle");
      }
      event.erase("windowTitle");
    }
    if (!policy.store_full_url) {
      if (auto url = event.find("url"); url != event.end() && url->is_string()) {
        *url = types::normalize_domain(url->get_ref<const std::string&>());
      }
    }
    // Texts read from the screen stay on the machine.
    event.erase("text");
    event.erase("screenText");
    event.erase("targetOcrText");
  }

  std::string shaped = trace::shape_trace_lines(json::dump(event), policy, clock_of(service));
  if (shaped.empty()) return {};
  if (shaped.back() == '\n') shaped.pop_back();
  auto line = json::parse(shaped);
  if (!line) return fail(std::move(line.error()));

  auto& lines = list == LineList::events ? session.events : session.focus;
  lines.push_back(std::move(*line));
  if (lines.size() >= kChunkLines) return service.flush_events(session_id, session, list);
  return {};
}

Result<void> finish(Service& service, const std::string& session_id) {
  auto sessions = service.sessions.lock();
  auto found = sessions->find(session_id);
  if (found == sessions->end()) return {};
  Session& session = found->second;
  if (auto flushed = service.flush_events(session_id, session, LineList::events); !flushed) return flushed;
  if (auto flushed = service.flush_events(session_id, session, LineList::focus); !flushed) return flushed;

  json::Value manifest = {{"protocolVersion", kProtocolVersion},
                          {"sessionId", session_id},
                          {"frames", json::Value(session.frames)},
                          {"chunks", json::Value(session.chunks)},
                          {"losses", json::Value(session.losses)},
                          {"endedAtMs", now_ms(service)}};
  auto submitted =
      service.submit(make_job(ids::uuid_v4(), session_id, session, kOperationManifest, std::move(manifest), {}));
  sessions->erase(found);
  return submitted;
}

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.size() > 100) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> accept(Service* service, json::Value message, std::string payload) {
  if (service == nullptr) return fail("image transport unavailable");
  const std::string* id = text_at(message, "sessionId");
  if (id == nullptr) return fail("session missing");
  const std::string session_id = *id;
  if (!valid_session_id(session_id)) return fail("invalid session");
  const std::string* type_text = text_at(message, "type");
  if (type_text == nullptr) return fail("type missing");
  const std::string type = *type_text;
  // A session is always closed by the device that holds it, whoever is connected now.
  if (type == framing::kFinish) return finish(*service, session_id);

  auto context = service->agent ? service->agent->trace_context() : std::nullopt;
  if (!context) return fail("collection disabled");
  const std::string owner = owner_key(context->target);

  auto sessions = service->sessions.lock();
  auto found = sessions->find(session_id);
  if (found == sessions->end()) {
    Session created;
    created.owner = owner;
    created.started = session_start(message, *service);
    found = sessions->emplace(session_id, std::move(created)).first;
  }
  Session& session = found->second;
  if (session.owner != owner) return fail("session owner changed");

  if (type == framing::kFrame) {
    return take_frame(*service, session_id, session, std::move(message), std::move(payload), context->policy);
  }
  if (type == framing::kEvents) {
    return take_line(*service, session_id, session, message, LineList::events, context->policy);
  }
  if (type == framing::kFocus) {
    return take_line(*service, session_id, session, message, LineList::focus, context->policy);
  }
  if (type == framing::kLoss) {
    record_loss(session.losses, kCaptureFailed);
    return {};
  }
  return fail("unknown capture message");
}

Result<void> Service::flush_events(std::string_view session_id, Session& session, LineList list) {
  auto& lines = list == LineList::events ? session.events : session.focus;
  if (lines.empty()) return {};
  std::string payload;
  for (const auto& line : lines) {
    payload += json::dump(line);
    payload += '\n';
  }
  const std::string sha = hash(payload);
  uint64_t& index = list == LineList::events ? session.events_index : session.focus_index;
  const char* name = list == LineList::events ? "events" : "focus";
  json::Value metadata = {{"name", name}, {"index", index}, {"sha256", sha}};
  json::Value entry = metadata;
  auto submitted = submit(make_job(ids::uuid_v4(), session_id, session, kOperationChunk, std::move(metadata),
                                   std::move(payload)));
  if (!submitted) return submitted;
  session.chunks.push_back(std::move(entry));
  ++index;
  lines.clear();
  return {};
}

void record_loss(std::vector<json::Value>& losses, std::string_view reason) {
  for (auto& loss : losses) {
    const std::string* text = text_at(loss, "reason");
    if (text == nullptr || *text != reason) continue;
    auto count = loss.find("count");
    if (count == loss.end() || !count->is_number_unsigned()) {
      loss["count"] = uint64_t{1};
    } else {
      const uint64_t old = count->get<uint64_t>();
      *count = old == std::numeric_limits<uint64_t>::max() ? old : old + 1;
    }
    return;
  }
  losses.push_back(json::Value{{"reason", reason}, {"count", uint64_t{1}}});
}

bool permitted(Service* service) {
  if (service == nullptr || service->shutdown.load() || service->paused.load()) return false;
  {
    auto cache = service->cache.lock();
    if (*cache == nullptr || (*cache)->corrupt() != 0) return false;
    const uint64_t bytes = (*cache)->bytes();
    const uint64_t needed =
        bytes > std::numeric_limits<uint64_t>::max() - kStatusHeadroom ? std::numeric_limits<uint64_t>::max()
                                                                      : bytes + kStatusHeadroom;
    if (needed > (*cache)->limit()) return false;
  }
  auto context = service->agent ? service->agent->trace_context() : std::nullopt;
  if (!context) return false;
  // A job whose owner key the cache cannot hold would be lost whenever its upload fails.
  if (owner_key(context->target).size() > trace_cache::kMaxOwner) return false;
  if (auto refused = service->rejected_token.copy(); refused && *refused == hash(context->target.device_token)) {
    return false;
  }

  auto front = helper::get_context();
  if (!front) return false;
  if (!(front->idle_seconds < kIdleLimitSeconds)) return false;
  if (classify::is_excluded_system_app(front->app_name)) return false;
  if (classify::is_secret_bearing_app(front->app_name)) return false;
  if (classify::is_credential_screen(front->url, front->window_title)) return false;
  const std::optional<std::string_view> address =
      front->url ? std::optional<std::string_view>(*front->url) : std::nullopt;
  return context->policy.should_collect(front->app_name, address, clock_of(*service));
}

void resume(Service* service) {
  if (service != nullptr) service->paused.store(false);
}

}  // namespace ordovane::trace_transport
