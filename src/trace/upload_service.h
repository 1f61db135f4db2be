// The life of the upload service: its start-up (`initialize`: the cache opened and recovered, the
// service built and put in its slot, its two workers and its retry thread started), its shutdown at
// exit (`shutdown`: jobs still in memory are stored instead of sent), and what the page sees of it
// (`transfer_status`).
//
// Start-up and shutdown run on the main thread; the status is read from any thread that holds none
// of the service's locks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/agent.h"
#include "common/result.h"
#include "common/time.h"
#include "trace/trace_transport.h"

namespace ordovane::platform {
class SecretStore;
}

namespace ordovane::trace_transport {

// What start-up hands to `initialize` besides the agent.
struct Setup {
  // Holds the cache's key. Must outlive the call.
  platform::SecretStore* secret_store = nullptr;
  // The per-user data folder (`platform::Places::data_home`); the cache lives in
  // `trace_cache::folder_in` of it. Empty: the user has no home for it.
  std::filesystem::path user_data_dir;
  // The folder that holds the old trace episodes' folder (`platform::Places::legacy_home`); none:
  // nothing is migrated.
  std::optional<std::filesystem::path> legacy_home;
  // The cache index's times. The system clock when not given; must outlive the service.
  time::Clock* clock = nullptr;
  Client client;
  Pacing pacing;
};

// Start-up of the upload service, once, after the agent exists and before the capture supervisor
// starts: opens and recovers the cache, builds the service, stores it in `slot` (the program's is
// `SERVICE`) and starts its three threads. On failure nothing is started and the slot stays empty:
// "HOME unavailable" (no data folder), the cache's own message, or "transport already initialized".
Result<void> initialize(ServiceSlot& slot, std::shared_ptr<agent::Agent> agent, const Setup& setup);

// Stores `service` in `slot` ("transport already initialized" when it is set), then starts the two
// upload workers on `receiver` and the retry thread, detached, each holding the service. A thread
// that cannot be started ends the program ("failed to spawn thread", status 101).
Result<void> start(ServiceSlot& slot, std::shared_ptr<Service> service, JobReceiver receiver);

// Sets `shutdown` and waits (in `drain_poll` steps) until no job is left in memory; the failure
// "未送信画像の保存が完了していません" after `drain_limit`. An absent service succeeds at once.
Result<void> shutdown(Service* service);

// The image transfer's part of the page's status. An absent service reports itself as not set up.
// Takes the cache's mutex and, inside it, the last error's; the caller must hold none of the
// service's locks. The agent's status is composed by the caller from this and `agent::Agent::status`,
// so no lock of the service is ever taken under the agent's mutex.
TransferStatus transfer_status(Service* service);

}  // namespace ordovane::trace_transport
