#include "trace/trace_transport.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <span>
#include <utility>

#include "common/log.h"

namespace ordovane::trace_transport {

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

// ---- Transfer status, owner key, hash ------------------------------------------------------------

TransferStatus absent_service_status() {
  TransferStatus status;
  status.paused = true;
  status.last_error = kTransferNotInitialized;
  return status;
}

json::Ordered to_ordered(const TransferStatus& status) {
  json::Ordered out;
  out["queuedImages"] = status.queued_images;
  out["cachedBytes"] = status.cached_bytes;
  out["memoryBytes"] = status.memory_bytes;
  out["paused"] = status.paused;
  out["lastError"] = status.last_error ? json::Ordered(*status.last_error) : json::Ordered(nullptr);
  out["legacyPending"] = status.legacy_pending;
  return out;
}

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
