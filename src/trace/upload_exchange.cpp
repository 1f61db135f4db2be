#include "trace/upload_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/text.h"

namespace ordovane::trace_transport {
namespace {

// Texts of the exchange, shown to the user as they stand.
constexpr const char* kNoContext = "画像送信モードまたは接続を確認してください";
constexpr const char* kOwnerChanged = "画像の所有者または収集設定が変更されました";
constexpr const char* kTokenBlocked = "認証更新が必要です";
constexpr const char* kNoAnswer = "画像送信に失敗しました";
constexpr const char* kRefused = "認証または収集権限を確認してください";
constexpr const char* kLeftOrigin = "画像送信を中止しました: 送信先が組織のサービス以外へ転送しようとしました";


// A value placed in the query of an address. The values that belong there (ids of letters, digits,
// "_" and "-", the chunk names, a number) come out unchanged; anything else is percent-encoded, so a
// value read back from disk can never add a parameter to the address or end its query.
std::string query_value(std::string_view value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// A member of an acknowledgement, or nothing when the answer is no object or lacks it.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Both missing, or both present and equal as JSON values.
bool same_member(const json::Value& ack, const json::Value& metadata, std::string_view key) {
  const json::Value* a = member(ack, key);
  const json::Value* b = member(metadata, key);
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool status_is(const json::Value& ack, std::initializer_list<std::string_view> accepted) {
  const json::Value* status = member(ack, "status");
  if (status == nullptr || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return std::ranges::find(accepted, std::string_view(text)) != accepted.end();
}

// One of the two exchange slots, given back when the exchange ends however it ends.
class InFlightSlot {
 public:
  explicit InFlightSlot(Service& service) : service_(service) {
    uint64_t seen = service_.in_flight.load();
    for (;;) {
      if (seen >= kMaxInFlight) {
        service_.clock.sleep_for(service_.pacing.slot_poll);
        seen = service_.in_flight.load();
        continue;
      }
      if (service_.in_flight.compare_exchange_weak(seen, seen + 1)) return;
    }
  }
  ~InFlightSlot() { service_.in_flight.fetch_sub(1); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;

 private:
  Service& service_;
};

http::Request traced(http::Method method, std::string url, const sync::SyncTarget& target, std::string body) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"authorization", fmt::format("Bearer {}", target.device_token)});
  request.body = std::move(body);
  return request;
}

}  // namespace

http::Outcome<http::Response> Client::perform(http::Request request) const {
  request.timeout = timeout;
  request.connect_timeout = connect_timeout;
  // The service acknowledges in a few hundred bytes, so an answer past the cap its answers share is
  // refused, not held. Redirects stay within the service's origin (the HTTP client's default), so no
  // trace data reaches another host and no other host's answer counts as delivered.
  request.max_body = sync::kMaxAnswerBody;
  return http::perform(request);
}

Result<void> Service::request(const Job& job) {
  auto context = agent ? agent->trace_context() : std::nullopt;
  if (!context) return ordovane::fail(kNoContext);
  const sync::SyncTarget& target = context->target;
  if (owner_key(target) != job.owner || !context->policy.collection_enabled) return ordovane::fail(kOwnerChanged);
  const std::string token_hash = hash(target.device_token);
  if (rejected_token.copy() == token_hash) return ordovane::fail(kTokenBlocked);

  InFlightSlot slot(*this);

  json::Value registration = {{"id", job.session}, {"protocolVersion", 2}, {"startedAtMs", job.started}};
  http::Request reg = traced(http::Method::post, fmt::format("{}/v1/trace/session?protocolVersion=2", target.api_base_url),
                             target, json::dump(registration));
  reg.headers.push_back({"content-type", "application/json"});
  auto registered = client.perform(std::move(reg));
  if (!registered) return ordovane::fail(http_error(registered.error(), target.device_token));
  if (auto ack = check_registration_ack(registered->body); !ack) return ack;

  http::Request upload;
  if (job.operation == kOperationFrame) {
    upload = traced(http::Method::put, fmt::format("{}/v1/trace/frame?protocolVersion=2", target.api_base_url), target,
                    job.payload);
    upload.headers.push_back({"content-type", "image/jpeg"});
    upload.headers.push_back({"x-ordovane-frame-metadata", base64::encode(json::dump(job.metadata))});
  } else if (job.operation == kOperationChunk) {
    const json::Value* name = member(job.metadata, "name");
    if (name == nullptr || !name->is_string()) return ordovane::fail("invalid chunk");
    const json::Value* index = member(job.metadata, "index");
    upload = traced(http::Method::put,
                    fmt::format("{}/v1/trace/chunk?sessionId={}&name={}&index={}", target.api_base_url,
                                query_value(job.session), query_value(name->get_ref<const std::string&>()),
                                query_value(index == nullptr ? std::string("null") : json::dump(*index))),
                    target, job.payload);
  } else if (job.operation == kOperationManifest) {
    upload = traced(http::Method::post, fmt::format("{}/v1/trace/manifest", target.api_base_url), target,
                    json::dump(job.metadata));
    upload.headers.push_back({"content-type", "application/json"});
  } else {
    return ordovane::fail("unknown transport operation");
  }

  auto stored = client.perform(std::move(upload));
  if (!stored) return ordovane::fail(http_error(stored.error(), target.device_token));
  return check_storage_ack(job.operation, stored->body, job.metadata);
}

Result<void> check_registration_ack(std::string_view body) {
  auto ack = json::parse(body);
  if (!ack || !status_is(*ack, {"registered"})) return ordovane::fail("invalid registration ACK");
  return {};
}

Result<void> check_storage_ack(std::string_view operation, std::string_view body, const json::Value& metadata) {
  if (operation != kOperationFrame && operation != kOperationChunk && operation != kOperationManifest) {
    return ordovane::fail("unknown transport operation");
  }
  auto ack = json::parse(body);
  if (!ack) return ordovane::fail("invalid storage ACK");
  if (operation == kOperationFrame) {
    if (!status_is(*ack, {"stored"}) || !same_member(*ack, metadata, "frameId") ||
        !same_member(*ack, metadata, "sha256")) {
      return ordovane::fail("image storage ACK mismatch");
    }
  } else if (operation == kOperationChunk) {
    if (!status_is(*ack, {"stored"}) || !same_member(*ack, metadata, "sha256")) {
      return ordovane::fail("event storage ACK mismatch");
    }
  } else if (!status_is(*ack, {"complete", "partial"})) {
    return ordovane::fail("manifest ACK mismatch");
  }
  return {};
}

std::string Service::http_error(const http::Error& error, std::string_view token) {
  // No answer of the service counts; these two say why, so the person sees the service is at fault.
  if (error.left_origin) return kLeftOrigin;
  if (error.over_limit) {
    return fmt::format("画像送信を中止しました: サービスの応答が上限 ({}) を超えました", text::byte_size(sync::kMaxAnswerBody));
  }
  if (error.kind != http::Error::Kind::status) return kNoAnswer;
  // Only a host that was shown the token can have refused it; a redirect to another host carries
  // no token, and its 401 must not block a token the service still accepts.
  if ((error.status == 401 || error.status == 403) && error.authorization_sent) {
    paused.store(true);
    rejected_token.replace(hash(token));
    return kRefused;
  }
  return fmt::format("画像送信 HTTP {}", error.status);
}

}  // namespace ordovane::trace_transport
