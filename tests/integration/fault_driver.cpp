// `ordovane-fault-driver`: the smallest program that runs the real activity agent (its tick, queue
// database and flush) and the real upload service (workers, retry thread, encrypted cache) against a
// service and the fake outside helper, so faults_test can kill it at chosen points and start it
// again on the same folder. Built only with the tests.
//
//   ordovane-fault-driver --dir DIR --service URL --start-ms MS [--pause after-events-sent]
//                         [--file-size-limit BYTES]
//
// DIR holds the queue database ("queue.sqlite3"), the per-user data folder of the image cache
// ("data") and the driver's standard error ("driver.log"). The agent runs on a manual clock that
// starts at MS and moves 5 s before each tick, as the loop's sleep would; the upload service runs on
// the system clock with its real threads. The cache key is a fixed test key, so a restart reads what
// the killed run stored.
//
// Commands, one per line on standard input; each is answered with one line on standard output:
//   tick                one tick of the sampling loop                          → "ok"
//   frame ID BYTES      submits a frame job with a payload of BYTES bytes        → "ok"
//   wait-drained MS     waits until no job is in memory and no cached job is left → "ok" | "timeout"
//   state               one JSON object: queued, cachedJobs, cacheFiles, corrupt, paused,
//                       permitted, transferError, agentError                     → the object
// A pause point (--pause) answers "paused NAME" where it stops and then waits for a line on
// standard input before it goes on: the test kills the driver there. --file-size-limit lowers the
// largest file the driver may write, so a cache write larger than it is ended by the kernel
// (SIGXFSZ) part-way, as a crash would end it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "agent/agent.h"
#include "agent/helper.h"
#include "agent/queue.h"
#include "agent/sync.h"
#include "common/exit.h"
#include "common/http.h"
#include "common/process.h"
#include "common/time.h"
#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "trace/capture_intake.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"
#include "trace/upload_service.h"
#include "unit/test_support.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than a held exchange waits for its kill, far shorter than the test runs.
constexpr std::chrono::milliseconds kRequestLimit{10000};

struct Args {
  fs::path dir;
  std::string service;
  int64_t start_ms = 0;
  std::optional<std::string> pause;
  std::optional<uint64_t> file_size_limit;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fault driver: " << why << "\n";
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value for " + name);
    std::string value = argv[++i];
    if (name == "--dir") {
      args.dir = value;
    } else if (name == "--service") {
      args.service = value;
    } else if (name == "--start-ms") {
      args.start_ms = std::stoll(value);
    } else if (name == "--pause") {
      args.pause = value;
    } else if (name == "--file-size-limit") {
      args.file_size_limit = std::stoull(value);
    } else {
      usage("unknown argument " + name);
    }
  }
  if (args.dir.empty() || args.service.empty()) usage("--dir and --service are required");
  return args;
}

void answer(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for each line
}

// Stops here until the test sends a line (or kills the driver, which is the point).
void pause_point(const Args& args, std::string_view name) {
  if (args.pause != name) return;
  answer(fmt::format("paused {}", name));
  std::string ignored;
  std::getline(std::cin, ignored);
}

trace_cache::Key fixed_key() {
  trace_cache::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xa0 + i);
  return key;
}

trace_transport::Job frame_job(const std::string& id, size_t bytes) {
  trace_transport::Job job;
  job.id = id;
  job.owner = fmt::format("{}:{}:{}", fakes::kOrganizationId, fakes::kUserId, fakes::kDeviceId);
  job.session = "ep-FAULT-SESSION";
  job.started = 1'750'000'000'000;
  job.operation = std::string(trace_transport::kOperationFrame);
  job.payload = std::string(bytes, 'j');
  job.metadata = {{"frameId", id}, {"sha256", trace_transport::hash(job.payload)}, {"contentType", "image/jpeg"}};
  return job;
}

// Cached jobs of any owner and files of the cache folder, counted under the cache's mutex.
std::pair<uint64_t, uint64_t> cache_counts(trace_transport::Service& service) {
  auto held = service.cache.lock();
  uint64_t rows = (*held)->image_count().value_or(0);
  uint64_t files = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator((*held)->dir(), ec)) {
    auto ext = entry.path().extension();
    if (ext == ".enc" || ext == ".tmp" || ext == ".corrupt") ++files;
  }
  return {rows, files};
}

[[noreturn]] void run(const Args& args) {
  if (args.file_size_limit) {
    rlimit limit{*args.file_size_limit, *args.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) usage("cannot lower the file size limit");
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (auto init = http::global_init(); !init) usage(init.error());

  time::ManualClock clock{time::TimePoint(std::chrono::milliseconds(args.start_ms))};
  auto agent = agent::Agent::create(args.service, queue::Queue::open(args.dir / "queue.sqlite3"),
                                    config::DeviceCredentials{.device_token = fakes::kDeviceToken,
                                                              .organization_id = fakes::kOrganizationId,
                                                              .user_id = fakes::kUserId,
                                                              .device_id = fakes::kDeviceId},
                                    clock);
  agent->set_running();

  testing::FakeSecretStore store;
  const auto key = fixed_key();
  store.seed(trace_cache::kKeyService, trace_cache::kKeyAccount,
             std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  trace_transport::ServiceSlot slot;
  trace_transport::Setup setup;
  setup.secret_store = &store;
  setup.user_data_dir = args.dir / "data";
  setup.client = {.timeout = kRequestLimit, .connect_timeout = kRequestLimit};
  setup.pacing.submit_store_wait = 100ms;
  setup.pacing.deliver_store_wait = 100ms;
  if (auto started = trace_transport::initialize(slot, agent, setup); !started) usage(started.error());
  auto service = slot.get();

  agent::Services services{
      .get_context = [] { return helper::get_context(); },
      .fetch_policy = [](const sync::SyncTarget& t) { return sync::fetch_policy(t, kRequestLimit); },
      .send_heartbeat =
          [](const sync::SyncTarget& t, int64_t version, const sync::HeartbeatStatus& status) {
            return sync::send_heartbeat(t, version, status, platform::ToolCommand{"/bin/echo", {"fault-host"}},
                                        kRequestLimit);
          },
      .send_events =
          [&args](const sync::SyncTarget& t, const std::vector<types::WorkEvent>& events) {
            auto sent = sync::send_events(t, events, kRequestLimit);
            if (sent) pause_point(args, "after-events-sent");
            return sent;
          },
      .check_permissions = [] { return permissions::PermissionStatus{true, true, true}; },
  };
  agent::LoopState loop;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "tick") {
      clock.advance(agent::kTickSleep);
      agent::tick(*agent, loop, services);
      answer("ok");
    } else if (command == "frame") {
      std::string id;
      size_t bytes = 0;
      in >> id >> bytes;
      (void)service->submit(frame_job(id, bytes));
      answer("ok");
    } else if (command == "wait-drained") {
      int64_t ms = 0;
      in >> ms;
      const bool drained = testing::eventually(
          [&] { return service->queued.load() == 0 && cache_counts(*service) == std::pair<uint64_t, uint64_t>{0, 0}; },
          std::chrono::milliseconds(ms));
      answer(drained ? "ok" : "timeout");
    } else if (command == "state") {
      auto [rows, files] = cache_counts(*service);
      const uint64_t corrupt = service->cache.lock()->get()->corrupt();
      const bool permitted = trace_transport::permitted(service.get());
      auto status = agent->status();
      nlohmann::json state = {
          {"queued", status.queued_events},
          {"cachedJobs", rows},
          {"cacheFiles", files},
          {"corrupt", corrupt},
          {"paused", service->paused.load()},
          {"permitted", permitted},
          {"transferError", service->last_error.copy().value_or("")},
          {"agentError", status.last_error.value_or("")},
      };
      answer(state.dump());
    } else {
      answer("unknown command");
    }
  }
  // The upload threads are detached and hold the service: end without running destructors under
  // them, as the program does.
  program_exit::finish(0);
}

}  // namespace
}  // namespace ordovane

int main(int argc, char** argv) {
  auto args = ordovane::parse_args(argc, argv);
  // The fake helper sits beside this program, as the real one beside the desktop program.
  if (auto dir = ordovane::process::executable_dir()) ordovane::helper::set_default_dir(*dir);
  // Standard error goes to a file the test shows when something fails; the test reads only the
  // answers on standard output.
  const auto log = (args.dir / "driver.log").string();
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  try {
    ordovane::run(args);
  } catch (const std::exception& e) {
    std::cerr << "fault driver: " << e.what() << "\n";
    return 1;
  }
}
