// A fake of the organisation's service for tests: an HTTP server on 127.0.0.1 (or another loopback
// address, for a second host such as 127.0.0.2) with an ephemeral port that records every request (method, raw target, headers, body bytes) and answers from a script.
// Requests without a scripted route get the service's built-in answers for the ten routes the
// system uses (policy, events, heartbeat, trace session, frame, chunk, manifest, migration, and the
// page's device start and device token); any other request gets 404. Every answer to a request that
// names an Origin allows that origin (CORS), and a browser's preflight (OPTIONS) is answered 204 with
// the methods and headers the page needs, so a page of any origin can talk to the fake.
// The trace routes acknowledge as the service does: the registration with "registered", a frame by
// echoing its metadata's "frameId" and "sha256", a chunk with the SHA-256 of the bytes that arrived,
// a manifest with "complete", the migration's ownership question with the episode owned unless the
// test disowned it. A test can hold exchanges open and release them one by one, to see what callers
// do while exchanges are in progress.
//
// Used in-process by unit tests and, through the `ordovane-fake-service` program, by tests of whole
// programs. The server answers on its own threads; every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, exactly as sent on the request line
  // Names as sent, ordered by name (case-insensitively). The server library drops a header with an
  // empty value, so such a header is missing here.
  HeaderList headers;
  std::string body;    // bytes as received

  std::string path() const;   // target without the query
  std::string query() const;  // after the "?", empty without one
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool operator==(const RecordedRequest&) const = default;
};

enum class Mode {
  respond,       // status, headers and body (after `delay`)
  stall_body,    // status and headers with the full Content-Length, `stall_after` body bytes, then nothing
  cut_body,      // the same, but the connection is closed after those bytes
  never_answer,  // reads the request and never writes a byte
  hold,          // waits until the test releases it (`FakeService::release`), then answers as `respond`
  builtin,       // the built-in answer of the route, as if it had no script (after a scripted fault)
};

struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;  // "Content-Type" defaults to "application/json"
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::respond;
  size_t stall_after = 0;
  // A redirect: the answer carries "Location". With `hops` above 1 the route first sends the client
  // back to itself `hops - 1` times (target "{path}?hop={n}"), so one route gives a chain of `hops`
  // redirects that ends at `location`. Each hop counts as one request of the route.
  std::optional<std::string> location;
  int hops = 1;

  static Reply with(int status, std::string body = {});
  static Reply redirect(std::string location, int status = 302, int hops = 1);
};

struct Route {
  std::string method;  // "GET", "POST", "PUT", …
  std::string path;    // matched exactly against the target without its query
  // Answers to successive requests; the last one repeats. Empty: the built-in answer.
  std::vector<Reply> replies;
};

struct Script {
  std::vector<Route> routes;
};

// The script file of `ordovane-fake-service`:
//   {"routes": [{"method": "GET", "path": "/v1/agent/policy", "replies": [
//      {"status": 200, "body": "…", "headers": {"X-Name": "value"}, "delayMs": 0,
//       "mode": "respond" | "stallBody" | "cutBody" | "neverAnswer" | "hold" | "builtin",
//       "stallAfter": 0,
//       "location": "/elsewhere", "hops": 1}]}]}
// Every key of a reply is optional.
Result<Script> parse_script(std::string_view text);

// One recorded request as one line of JSON (the body in base64), and back.
std::string record_line(const RecordedRequest& request);
Result<RecordedRequest> parse_record_line(std::string_view line);
// Every line of a record file.
Result<std::vector<RecordedRequest>> read_record_file(const std::filesystem::path& path);

// The metadata a frame upload carries in its "x-ordovane-frame-metadata" header: strict standard
// base64 (padding, no line breaks) of one JSON document.
Result<std::string> frame_metadata_text(const RecordedRequest& request);
Result<json::Value> frame_metadata(const RecordedRequest& request);

// The policy the built-in route answers with: complete, collection on around the clock, image
// processing in the cloud, and the organisation's name that the page reads.
extern const char* const kDefaultPolicy;
// The built-in device connection: the start answer hands out `kDeviceCode` (interval 3 s, both
// addresses); a token request with that code is approved at once with the identifiers below, any
// other code gets 400.
inline constexpr const char* kDeviceCode = "fake-device-code";
inline constexpr const char* kUserCode = "FAKE-CODE";
inline constexpr const char* kVerificationUrl = "https://login.ordovane.invalid/device";
inline constexpr const char* kVerificationUrlComplete = "https://login.ordovane.invalid/device?user_code=FAKE-CODE";
inline constexpr const char* kDeviceToken = "fake-device-token";
inline constexpr const char* kOrganizationId = "org_fake_0001";
inline constexpr const char* kOrganizationName = "Fake Organisation";
inline constexpr const char* kUserId = "user_fake_0001";
inline constexpr const char* kDeviceId = "device_fake_0001";
// "startedAtMs" of the built-in migration answer.
inline constexpr int64_t kMigrationStartedAtMs = 1700000000000;

class FakeService {
 public:
  struct Options {
    // The address listened on. Another loopback address than the default makes a host of its own,
    // which a test can tell from the service by its origin (Linux routes all of 127.0.0.0/8 to the
    // loopback device).
    std::string address = "127.0.0.1";
    // The port listened on; 0: an ephemeral one. With another address, the service's own port makes
    // a host that differs from it in nothing but the host.
    int port = 0;
    // Every request is appended to this file as one line (`record_line`) as it arrives.
    std::optional<std::filesystem::path> record_file;
    // False: requests are kept without their bodies (benchmarks that send many large ones).
    bool keep_bodies = true;
    // What the service accepted with its built-in answers, readable by a person, below this folder:
    // "events.jsonl" (one line per work event), "heartbeats.jsonl", "devices.jsonl" (device starts
    // and approvals), and per trace session "traces/<session>/" with "session.json", "frames/<frame>.jpg"
    // and "<frame>.json" (its metadata), "chunks/<name>-<index>" and "manifest.json". Identifiers that
    // are not plain names (letters, digits, ".", "_", "-"; not starting with ".") become "unnamed".
    std::optional<std::filesystem::path> keep_dir;
  };

  // Listens at once; throws std::runtime_error when no port can be bound on the address (a test
  // set-up failure, never a reason to skip).
  explicit FakeService(Script script = {});
  FakeService(Script script, Options options);
  // Wakes every stalled or unanswered exchange, stops the server and joins its threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://{address}:{port}", without a trailing slash.
  std::string base_url() const;

  // Adds a route, or replaces the one with the same method and path (its replies start again).
  void set_route(Route route);
  void set_replies(std::string method, std::string path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when `timeout` ran out first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

  // Exchanges answered with `Mode::hold` that wait now. `release` lets up to `count` of them (the
  // oldest first) answer, including ones that arrive later; `wait_for_held` waits until `count`
  // wait at once, false when `timeout` ran out first.
  size_t held() const;
  void release(size_t count = SIZE_MAX);
  bool wait_for_held(size_t count, std::chrono::milliseconds timeout) const;

  // The built-in migration route answers 404 (not this device's episode) for this session id.
  void disown_episode(std::string session_id);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = 0;
};

}  // namespace ordovane::fakes
