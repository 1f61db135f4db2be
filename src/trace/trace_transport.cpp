#include "trace/trace_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/exit.h"
#include "common/log.h"
#include "trace/migration.h"
#include "trace/trace_cache.h"

namespace ordovane::trace_transport {
namespace {

using std::chrono::milliseconds;

// Texts of the exchange, shown to the user as they stand.
constexpr const char* kNoContext = "画像送信モードまたは接続を確認してください";
constexpr const char* kOwnerChanged = "画像の所有者または収集設定が変更されました";
constexpr const char* kTokenBlocked = "認証更新が必要です";
constexpr const char* kNoAnswer = "画像送信に失敗しました";
constexpr const char* kRefused = "認証または収集権限を確認してください";
constexpr const char* kDraining = "終了時の送信待ちを保存しています";
constexpr const char* kNotDrained = "未送信画像の保存が完了していません";
constexpr const char* kDroppedAtExit = "終了までに保存できなかった送信データを破棄しました";
constexpr const char* kCorruptCache = "破損した送信キャッシュを隔離しました。確認が必要です";

// Cache refusals that no later attempt can pass: the job's id or owner can never be a cache entry,
// or its id is already taken by another job.
bool is_permanent_store_failure(std::string_view message) {
  return message == "invalid cache identity" || message == "cache identity conflict";
}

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

// Ends the program when a thread the service cannot run without cannot be started.
void spawn(const char* name, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    log::linef("failed to spawn thread: {}: {}", name, e.what());
    program_exit::finish(101);
  }
}

int64_t millis_now(time::Clock& clock) { return time::unix_millis(clock.now_utc()); }

}  // namespace

// ---- Jobs -----------------------------------------------------------------------------------------

json::Ordered to_ordered(const Job& job) {
  json::Ordered o;
  o["id"] = job.id;
  o["owner"] = job.owner;
  o["session"] = job.session;
  o["started"] = job.started;
  o["operation"] = job.operation;
  // Converted from the generic value, whose objects iterate in ascending key order at every depth.
  o["metadata"] = json::Ordered(job.metadata);
  return o;
}

std::string to_json_text(const Job& job) { return json::dump(to_ordered(job)); }

Result<Job> read_job(const json::Value& value) {
  json::Reader r(value);
  Job job;
  job.id = r.text("id");
  job.owner = r.text("owner");
  job.session = r.text("session");
  job.started = r.i64("started");
  job.operation = r.text("operation");
  job.metadata = r.field("metadata", [](const json::Value& v) -> Result<json::Value> { return v; });
  if (auto done = r.finish(); !done) return fail(done.error());
  return job;
}

Result<Job> parse_job(std::string_view text) { return json::read_text(text, read_job); }

// ---- The service ----------------------------------------------------------------------------------

http::Outcome<http::Response> Client::perform(http::Request request) const {
  request.timeout = timeout;
  request.connect_timeout = connect_timeout;
  // The service acknowledges in a few hundred bytes, so an answer past the cap its answers share is
  // refused, not held. Redirects stay within the service's origin (the HTTP client's default), so no
  // trace data reaches another host and no other host's answer counts as delivered.
  request.max_body = sync::kMaxAnswerBody;
  return http::perform(request);
}

Service::Service(JobSender sender, std::shared_ptr<agent::Agent> agent, std::shared_ptr<trace_cache::Cache> cache,
                 Client client, Pacing pacing, std::optional<std::filesystem::path> legacy_root)
    : sender(std::move(sender)),
      agent(std::move(agent)),
      client(client),
      pacing(pacing),
      clock(pacing.clock != nullptr ? *pacing.clock : time::system_clock()),
      legacy_root(std::move(legacy_root)),
      cache(std::move(cache)) {}

void Service::fail(std::string message) { last_error.replace(std::move(message)); }

void Service::begin_shutdown() {
  int64_t unset = 0;
  shutdown_began_ms.compare_exchange_strong(unset, std::max<int64_t>(1, millis_now(clock)));
  shutdown.store(true);
  retry_stopper.stop();
}

// ---- Submitting, storing, delivering ----------------------------------------------------------------

Result<void> Service::submit(Job job) {
  const uint64_t length = job.payload.size();
  if (memory_bytes.fetch_add(length) + length > kMemoryCap) {
    memory_bytes.fetch_sub(length);
    store(job, pacing.submit_store_wait);
    return {};
  }
  queued.fetch_add(1);
  if (sender.try_send(job)) return {};
  memory_bytes.fetch_sub(length);
  queued.fetch_sub(1);
  store(job, pacing.submit_store_wait);
  return {};
}

void Service::store(const Job& job, std::chrono::milliseconds wait) {
  for (;;) {
    auto stored = persist(job);
    if (stored) return;
    fail(stored.error());
    paused.store(true);
    if (is_permanent_store_failure(stored.error())) {
      log::linef("trace: job {} dropped, it can never be cached: {}", job.id, stored.error());
      return;
    }
    auto pause = wait;
    if (shutdown.load()) {
      const int64_t give_up = shutdown_began_ms.load() + pacing.store_give_up.count();
      const int64_t left = give_up - millis_now(clock);
      if (left <= 0) {
        fail(kDroppedAtExit);
        log::linef("trace: job {} dropped at exit, the cache refused it: {}", job.id, stored.error());
        return;
      }
      pause = std::min(pause, milliseconds(left));
    }
    clock.sleep_for(pause);
  }
}

Result<void> Service::persist(const Job& job) {
  const std::string blob = trace_cache::make_blob(to_json_text(job), job.payload);
  auto held = cache.lock();
  if (*held == nullptr) return ordovane::fail("image cache unavailable");
  return (*held)->put(job.id, job.owner, blob);
}

void Service::deliver(Job job) {
  const uint64_t length = job.payload.size();
  // The counters cover the job until it is finished here, whichever way that goes.
  struct Finish {
    Service& service;
    uint64_t length;
    ~Finish() {
      service.memory_bytes.fetch_sub(length);
      service.queued.fetch_sub(1);
    }
  } finish{*this, length};

  Result<void> sent = shutdown.load() ? Result<void>(ordovane::fail(kDraining)) : request(job);
  if (sent) return;
  fail(sent.error());
  store(job, pacing.deliver_store_wait);
}

// ---- Retrying cached jobs -----------------------------------------------------------------------------

Result<bool> Service::retry() {
  if (shutdown.load()) return false;
  auto context = agent ? agent->trace_context() : std::nullopt;
  if (!context || !context->policy.collection_enabled) return false;
  const std::string owner = owner_key(context->target);

  std::optional<trace_cache::Due> due;
  {
    auto held = cache.lock();
    if (*held == nullptr) return ordovane::fail("image cache unavailable");
    auto next = (*held)->next(owner);
    if (!next) return ordovane::fail(std::move(next.error()));
    due = std::move(*next);
  }
  if (!due) return migrate_legacy(context->target);

  auto parts = trace_cache::split_blob(due->blob);
  if (!parts) return ordovane::fail(std::move(parts.error()));
  auto job = parse_job(parts->header);
  if (!job) return ordovane::fail(std::move(job.error()));
  job->payload = std::string(parts->payload);

  if (auto sent = request(*job); !sent) return ordovane::fail(std::move(sent.error()));
  {
    auto held = cache.lock();
    if (auto acked = (*held)->ack(due->id); !acked) return ordovane::fail(std::move(acked.error()));
  }
  paused.store(false);
  last_error.replace(std::nullopt);
  return true;
}


// ---- One upload exchange --------------------------------------------------------------------------------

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
  auto reg_ack = json::parse(registered->body);
  if (!reg_ack || !status_is(*reg_ack, {"registered"})) return ordovane::fail("invalid registration ACK");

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
  auto ack = json::parse(stored->body);
  if (!ack) return ordovane::fail("invalid storage ACK");

  if (job.operation == kOperationFrame) {
    if (!status_is(*ack, {"stored"}) || !same_member(*ack, job.metadata, "frameId") ||
        !same_member(*ack, job.metadata, "sha256")) {
      return ordovane::fail("image storage ACK mismatch");
    }
  } else if (job.operation == kOperationChunk) {
    if (!status_is(*ack, {"stored"}) || !same_member(*ack, job.metadata, "sha256")) {
      return ordovane::fail("event storage ACK mismatch");
    }
  } else if (!status_is(*ack, {"complete", "partial"})) {
    return ordovane::fail("manifest ACK mismatch");
  }
  return {};
}

std::string Service::http_error(const http::Error& error, std::string_view token) {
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

bool ServiceSlot::set(std::shared_ptr<Service> service) {
  auto* holder = new std::shared_ptr<Service>(std::move(service));
  std::shared_ptr<Service>* expected = nullptr;
  if (holder_.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) return true;
  delete holder;
  return false;
}

std::shared_ptr<Service> ServiceSlot::get() const {
  // The holder is never written after it was published, so copying from it needs no lock.
  auto* holder = holder_.load(std::memory_order_acquire);
  return holder == nullptr ? nullptr : *holder;
}

constinit ServiceSlot SERVICE;

// ---- Life of the service --------------------------------------------------------------------------

Result<void> initialize(std::shared_ptr<agent::Agent> agent, const Setup& setup) {
  return initialize(SERVICE, std::move(agent), setup);
}

Result<void> initialize(ServiceSlot& slot, std::shared_ptr<agent::Agent> agent, const Setup& setup) {
  if (std::getenv("HOME") == nullptr) return ordovane::fail("HOME unavailable");
  // Looked at before the cache is touched: recovering it again would rename files under the
  // running service's threads. `start` checks again, atomically, when it sets the slot.
  if (slot.is_set()) return ordovane::fail("transport already initialized");
  if (setup.secret_store == nullptr) return ordovane::fail("cache key unavailable");
  time::Clock& clock = setup.clock != nullptr ? *setup.clock : time::system_clock();
  auto opened = trace_cache::Cache::open(*setup.secret_store, trace_cache::folder_in(setup.user_data_dir), clock);
  if (!opened) return ordovane::fail(std::move(opened.error()));
  auto cache = std::make_shared<trace_cache::Cache>(std::move(*opened));
  if (auto recovered = cache->recover(); !recovered) return ordovane::fail(std::move(recovered.error()));

  auto [sender, receiver] = bounded_channel<Job>(kChannelCapacity);
  auto service = std::make_shared<Service>(std::move(sender), std::move(agent), std::move(cache), setup.client,
                                           setup.pacing, legacy_folder_in(setup.legacy_home));
  return start(slot, std::move(service), std::move(receiver));
}

Result<void> start(ServiceSlot& slot, std::shared_ptr<Service> service, JobReceiver receiver) {
  if (!slot.set(service)) return ordovane::fail("transport already initialized");
  // Shared by both workers for the life of the process, like the service itself.
  auto shared_receiver = std::make_shared<Guarded<JobReceiver>>(std::move(receiver));
  for (const char* name : {"upload worker 1", "upload worker 2"}) {
    spawn(name, [service, shared_receiver] { run_worker(*service, *shared_receiver); });
  }
  spawn("retry", [service] { run_retry(*service); });
  return {};
}

void run_worker(Service& service, Guarded<JobReceiver>& receiver) {
  for (;;) {
    try {
      std::optional<Job> job;
      {
        // Held while waiting, so the other worker waits for the mutex and each job reaches one.
        auto held = receiver.lock();
        job = held->receive();
      }
      if (!job) return;
      service.deliver(std::move(*job));
    } catch (const std::exception& e) {
      log::linef("trace: upload worker: {}", e.what());
    } catch (...) {
      log::line("trace: upload worker: unknown exception");
    }
  }
}

std::chrono::seconds next_retry_wait(std::chrono::seconds wait, const Result<bool>& outcome) {
  if (outcome) return *outcome ? kRetryFirstWait : kRetryIdleWait;
  return std::min(wait * 2, kRetryLongestWait);
}

std::chrono::milliseconds retry_jitter(time::TimePoint now) {
  const auto since_epoch = std::chrono::floor<milliseconds>(now.time_since_epoch()).count();
  const auto within_second = ((since_epoch % 1000) + 1000) % 1000;
  return milliseconds(within_second % 500);
}

void retry_loop(time::Clock& clock, const std::function<bool(std::chrono::milliseconds)>& pause,
                const std::function<Result<bool>()>& step, const std::function<void(std::string)>& failed) {
  std::chrono::seconds wait = kRetryFirstWait;
  for (;;) {
    try {
      if (!pause(wait + retry_jitter(clock.now_utc()))) return;
      Result<bool> outcome = [&]() -> Result<bool> {
        try {
          return step();
        } catch (const std::exception& e) {
          return ordovane::fail(fmt::format("retry failed: {}", e.what()));
        } catch (...) {
          return ordovane::fail("retry failed: unknown exception");
        }
      }();
      if (!outcome) failed(outcome.error());
      wait = next_retry_wait(wait, outcome);
    } catch (const std::exception& e) {
      log::linef("trace: retry thread: {}", e.what());
    } catch (...) {
      log::line("trace: retry thread: unknown exception");
    }
  }
}

void run_retry(Service& service) {
  retry_loop(
      service.clock,
      [&service](std::chrono::milliseconds wait) {
        // After shutdown the retry has nothing left to do, so the thread ends.
        return !service.shutdown.load() && !service.retry_stopper.wait_for(service.clock, wait);
      },
      [&service] { return service.retry(); }, [&service](std::string message) { service.fail(std::move(message)); });
}

Result<void> shutdown(Service* service) {
  if (service == nullptr) return {};
  service->begin_shutdown();
  const int64_t deadline = service->shutdown_began_ms.load() + service->pacing.drain_limit.count();
  for (;;) {
    if (service->queued.load() == 0) return {};
    if (millis_now(service->clock) >= deadline) return ordovane::fail(kNotDrained);
    service->clock.sleep_for(service->pacing.drain_poll);
  }
}

Result<void> shutdown() { return shutdown(SERVICE.get().get()); }

TransferStatus transfer_status(Service* service) {
  if (service == nullptr) return absent_service_status();
  TransferStatus status;
  auto held = service->cache.lock();
  const trace_cache::Cache* cache = held->get();
  uint64_t corrupt = 0;
  bool short_of_room = false;
  if (cache != nullptr) {
    status.queued_images = (*held)->image_count().value_or(0);
    status.cached_bytes = cache->bytes();
    corrupt = cache->corrupt();
    const uint64_t needed = status.cached_bytes > std::numeric_limits<uint64_t>::max() - kStatusHeadroom
                                ? std::numeric_limits<uint64_t>::max()
                                : status.cached_bytes + kStatusHeadroom;
    short_of_room = cache->limit() < needed;
  }
  status.memory_bytes = service->memory_bytes.load();
  status.paused = service->paused.load() || corrupt > 0 || short_of_room;
  status.last_error = corrupt > 0 ? std::optional<std::string>(kCorruptCache) : service->last_error.copy();
  status.legacy_pending = legacy_exists(service->legacy_root);
  return status;
}

TransferStatus current_transfer_status() { return transfer_status(SERVICE.get().get()); }

std::string owner_key(const sync::SyncTarget& target) {
  return fmt::format("{}:{}:{}", target.organization_id, target.user_id, target.device_id);
}

// ---- Hash -----------------------------------------------------------------------------------------

std::string hash(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    // Only an exhausted or broken crypto library gets here; a wrong hash would be sent as a right one.
    log::line("trace: SHA-256 is unavailable");
    std::abort();
  }
  return fmt::format("{:02x}", fmt::join(std::span(digest.data(), length), ""));
}

}  // namespace ordovane::trace_transport
