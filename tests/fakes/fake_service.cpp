#include "fakes/fake_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"

namespace ordovane::fakes {
namespace {

using std::chrono::milliseconds;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

Result<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of 4");
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("base64: invalid text");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The value of `name` in a query text "a=1&b=2", undecoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply json_reply(const json::Value& body) { return Reply::with(200, json::dump(body)); }

// The answer to a browser's CORS preflight: the page is served from the program's own scheme, so every
// request it sends with a JSON body or an Authorization header is asked about first.
Reply preflight_reply(const RecordedRequest& request) {
  Reply reply = Reply::with(204);
  reply.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS"},
                   {"Access-Control-Allow-Headers",
                    request.header("access-control-request-headers").value_or("authorization, content-type")},
                   {"Access-Control-Max-Age", "600"}};
  if (request.header("access-control-request-private-network") == "true") {
    reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return reply;
}

Reply device_token_reply(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("deviceCode") || (*body)["deviceCode"] != kDeviceCode) {
    return Reply::with(400, R"({"error":"invalid_device_code"})");
  }
  return json_reply({{"deviceToken", kDeviceToken},
                     {"organizationId", kOrganizationId},
                     {"organizationName", kOrganizationName},
                     {"userId", kUserId},
                     {"deviceId", kDeviceId}});
}

// What the real service answers when it accepts a request.
Reply builtin_reply(const RecordedRequest& request) {
  const std::string path = request.path();
  const std::string& m = request.method;
  if (m == "OPTIONS" && request.header("access-control-request-method")) return preflight_reply(request);
  if (m == "GET" && path == "/v1/agent/policy") return Reply::with(200, kDefaultPolicy);
  if (m == "POST" && path == "/v1/agent/device/start") {
    return json_reply({{"deviceCode", kDeviceCode},
                       {"userCode", kUserCode},
                       {"verificationUrl", kVerificationUrl},
                       {"verificationUrlComplete", kVerificationUrlComplete},
                       {"interval", 3}});
  }
  if (m == "POST" && path == "/v1/agent/device/token") return device_token_reply(request);
  if (m == "POST" && (path == "/v1/events" || path == "/v1/agent/heartbeat")) {
    return json_reply({{"status", "ok"}});
  }
  if (m == "POST" && path == "/v1/trace/session") return json_reply({{"status", "registered"}});
  if (m == "PUT" && path == "/v1/trace/frame") {
    auto header = request.header("x-ordovane-frame-metadata");
    if (!header) return Reply::with(400, R"({"error":"frame metadata missing"})");
    auto text = unbase64(*header);
    auto metadata = text ? json::parse(*text) : Result<json::Document>(fail(text.error()));
    if (!metadata || !metadata->is_object()) return Reply::with(400, R"({"error":"frame metadata unreadable"})");
    json::Value ack = {{"status", "stored"}};
    for (const char* key : {"frameId", "sha256"}) {
      if (metadata->contains(key)) ack[key] = (*metadata)[key];
    }
    return json_reply(ack);
  }
  if (m == "PUT" && path == "/v1/trace/chunk") {
    return json_reply({{"status", "stored"}, {"sha256", sha256_hex(request.body)}});
  }
  if (m == "POST" && path == "/v1/trace/manifest") return json_reply({{"status", "complete"}});
  if (m == "POST" && path == "/v1/trace/migration") {
    auto body = json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("sessionId") || !(*body)["sessionId"].is_string()) {
      return Reply::with(400, R"({"error":"sessionId missing"})");
    }
    return json_reply({{"owned", true}, {"sessionId", (*body)["sessionId"]}, {"startedAtMs", kMigrationStartedAtMs}});
  }
  return Reply::with(404, R"({"error":"not found"})");
}

// ---- The keep folder ------------------------------------------------------------------------------

// Identifiers arrive from the request and become file names: only plain names are used as they are.
std::string file_name(std::string_view id) {
  const bool plain = !id.empty() && id.size() <= 128 && id.front() != '.' && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  return plain ? std::string(id) : std::string("unnamed");
}

std::string text_member(const json::Value& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return {};
  return value[key].get<std::string>();
}

void note_keep_failure(const std::string& what) { std::fputs(("fake service: keep: " + what + "\n").c_str(), stderr); }

void append_line(const std::filesystem::path& file, const std::string& line) {
  if (auto made = files::create_private_dirs(file.parent_path()); !made) return note_keep_failure(made.error());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return note_keep_failure("cannot open " + file.string());
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) note_keep_failure("cannot write " + file.string());
  ::close(fd);
}

void write_kept(const std::filesystem::path& file, std::string_view bytes) {
  if (auto made = files::create_private_dirs(file.parent_path()); !made) return note_keep_failure(made.error());
  if (auto written = files::write_atomic(file, bytes); !written) note_keep_failure(written.error());
}

// The body as one compact JSON line, or as a JSON text when it is not JSON.
std::string body_line(const std::string& body) {
  auto parsed = json::parse(body);
  return parsed ? json::dump(*parsed) : json::dump(json::Value(body));
}

// Writes what an accepted request brought below `dir` (see `FakeService::Options::keep_dir`).
void keep_request(const std::filesystem::path& dir, const RecordedRequest& rec) {
  const std::string path = rec.path();
  const std::string& m = rec.method;
  const auto traces = dir / "traces";
  if (m == "POST" && path == "/v1/events") {
    auto body = json::parse(rec.body);
    if (body && body->is_object() && body->contains("events") && (*body)["events"].is_array()) {
      for (const auto& event : (*body)["events"]) append_line(dir / "events.jsonl", json::dump(event));
    } else {
      append_line(dir / "events.jsonl", body_line(rec.body));
    }
  } else if (m == "POST" && path == "/v1/agent/heartbeat") {
    append_line(dir / "heartbeats.jsonl", body_line(rec.body));
  } else if (m == "POST" && (path == "/v1/agent/device/start" || path == "/v1/agent/device/token")) {
    auto body = json::parse(rec.body);
    append_line(dir / "devices.jsonl", json::dump(json::Value{{"path", path},
                                                              {"body", body ? json::Value(*body) : json::Value(rec.body)}}));
  } else if (m == "POST" && path == "/v1/trace/session") {
    auto body = json::parse(rec.body);
    write_kept(traces / file_name(body ? text_member(*body, "id") : "") / "session.json", rec.body);
  } else if (m == "PUT" && path == "/v1/trace/frame") {
    auto text = frame_metadata_text(rec);
    auto metadata = text ? json::parse(*text) : Result<json::Document>(fail(text.error()));
    const std::string session = file_name(metadata ? text_member(*metadata, "sessionId") : "");
    const std::string frame = file_name(metadata ? text_member(*metadata, "frameId") : "");
    write_kept(traces / session / "frames" / (frame + ".jpg"), rec.body);
    write_kept(traces / session / "frames" / (frame + ".json"), text ? *text : std::string());
  } else if (m == "PUT" && path == "/v1/trace/chunk") {
    const std::string query = rec.query();
    const std::string session = file_name(query_value(query, "sessionId").value_or(""));
    const std::string name = file_name(query_value(query, "name").value_or(""));
    const std::string index = file_name(query_value(query, "index").value_or(""));
    write_kept(traces / session / "chunks" / (name + "-" + index), rec.body);
  } else if (m == "POST" && path == "/v1/trace/manifest") {
    auto body = json::parse(rec.body);
    write_kept(traces / file_name(body ? text_member(*body, "sessionId") : "") / "manifest.json", rec.body);
  }
}

Result<HeaderList> read_header_object(const json::Value& value) {
  if (!value.is_object()) return fail(json::Reader::type_error(value, "an object"));
  HeaderList out;
  for (const auto& [name, v] : value.items()) {
    auto text = json::as_text(v);
    if (!text) return fail(fmt::format("header `{}`: {}", name, text.error()));
    out.emplace_back(name, std::move(*text));
  }
  return out;
}

Result<Mode> read_mode(const json::Value& value) {
  auto text = json::as_text(value);
  if (!text) return fail(text.error());
  if (*text == "respond") return Mode::respond;
  if (*text == "stallBody") return Mode::stall_body;
  if (*text == "cutBody") return Mode::cut_body;
  if (*text == "neverAnswer") return Mode::never_answer;
  if (*text == "hold") return Mode::hold;
  if (*text == "builtin") return Mode::builtin;
  return fail(fmt::format("unknown mode `{}`", *text));
}

Result<Reply> read_reply(const json::Value& value) {
  if (!value.is_object()) return fail(json::Reader::type_error(value, "a reply object"));
  json::Reader r(value);
  Reply reply;
  reply.status = static_cast<int>(r.opt_u32("status").value_or(200));
  reply.body = r.opt_text("body").value_or("");
  reply.headers = r.optional("headers", read_header_object).value_or(HeaderList{});
  reply.delay = milliseconds(r.opt_u32("delayMs").value_or(0));
  reply.mode = r.optional("mode", read_mode).value_or(Mode::respond);
  reply.stall_after = r.opt_u64("stallAfter").value_or(0);
  reply.location = r.opt_text("location");
  reply.hops = static_cast<int>(r.opt_u32("hops").value_or(1));
  if (auto done = r.finish(); !done) return fail(done.error());
  return reply;
}

Result<Route> read_route(const json::Value& value) {
  if (!value.is_object()) return fail(json::Reader::type_error(value, "a route object"));
  json::Reader r(value);
  Route route;
  route.method = r.text("method");
  route.path = r.text("path");
  route.replies = r.opt_list("replies", read_reply).value_or(std::vector<Reply>{});
  if (auto done = r.finish(); !done) return fail(done.error());
  return route;
}

}  // namespace

const char* const kDefaultPolicy =
    R"({"version":1,"organizationName":"Fake Organisation","processingMode":"cloud_image_ocr",)"
    R"("activeHours":{"start":"00:00","end":"23:59","timezone":"UTC"},)"
    R"("excludedApps":[],"excludedDomains":[],"collectWindowTitle":true,"storeFullUrl":true,)"
    R"("anonymizeUsers":false,"retentionDays":90,"collectionEnabled":true,"ocrLevel":2,"perceptionMode":"cloud"})";

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::with(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(std::string location, int status, int hops) {
  Reply r;
  r.status = status;
  r.location = std::move(location);
  r.hops = hops;
  return r;
}

Result<Script> parse_script(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(json::Reader::type_error(*value, "a script object"));
  json::Reader r(*value);
  Script script;
  script.routes = r.list("routes", read_route);
  if (auto done = r.finish(); !done) return fail(done.error());
  return script;
}

std::string record_line(const RecordedRequest& request) {
  json::Value headers = json::Value::array();
  for (const auto& [n, v] : request.headers) headers.push_back({n, v});
  return json::dump(json::Value{{"method", request.method},
                                {"target", request.target},
                                {"headers", headers},
                                {"bodyBase64", base64(request.body)}});
}

Result<RecordedRequest> parse_record_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(json::Reader::type_error(*value, "a record object"));
  json::Reader r(*value);
  RecordedRequest out;
  out.method = r.text("method");
  out.target = r.text("target");
  auto pairs = r.list("headers", [](const json::Value& v) { return json::Reader::fixed_list_of<2>(v, json::as_text); });
  auto body = r.text("bodyBase64");
  if (auto done = r.finish(); !done) return fail(done.error());
  for (auto& [n, v] : pairs) out.headers.emplace_back(std::move(n), std::move(v));
  auto bytes = unbase64(body);
  if (!bytes) return fail(bytes.error());
  out.body = std::move(*bytes);
  return out;
}

Result<std::vector<RecordedRequest>> read_record_file(const std::filesystem::path& path) {
  auto text = files::read_all(path);
  if (!text) return fail(text.error());
  std::vector<RecordedRequest> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty()) {
      auto record = parse_record_line(line);
      if (!record) return fail(fmt::format("record {}: {}", out.size() + 1, record.error()));
      out.push_back(std::move(*record));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> frame_metadata_text(const RecordedRequest& request) {
  auto header = request.header("x-ordovane-frame-metadata");
  if (!header) return fail("no x-ordovane-frame-metadata header");
  // Strict: the standard alphabet only, padding only at the end; no line breaks or white space.
  auto text = base64::decode(*header);
  if (!text) return fail("frame metadata is not standard base64");
  return std::move(*text);
}

Result<json::Value> frame_metadata(const RecordedRequest& request) {
  auto text = frame_metadata_text(request);
  if (!text) return fail(text.error());
  return json::parse(*text);
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};

  // One mutex over the script, the records and the stop flag; handlers never hold it while they
  // wait, so a stalled exchange never blocks another.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool stopped = false;
  std::vector<Route> routes;
  std::vector<size_t> answered;  // per route: requests answered so far
  std::vector<RecordedRequest> records;
  int record_fd = -1;
  // Held exchanges take tickets in arrival order and answer once their ticket is below `released`.
  uint64_t hold_tickets = 0;
  uint64_t released = 0;
  size_t holding = 0;
  bool keep_bodies = true;
  std::optional<std::filesystem::path> keep_dir;
  std::mutex keep_mutex;  // orders the keep folder's writes; taken without `mutex`
  std::vector<std::string> disowned;  // session ids the migration route answers 404 for

  ~Impl() {
    if (record_fd >= 0) ::close(record_fd);
  }

  // Waits for `limit` (or for ever without one); false when the service is stopping.
  bool wait(std::optional<milliseconds> limit) {
    std::unique_lock lock(mutex);
    if (limit) return !changed.wait_for(lock, *limit, [&] { return stopping; });
    changed.wait(lock, [&] { return stopping; });
    return false;
  }

  // Waits until released; false when the service is stopping.
  bool hold() {
    std::unique_lock lock(mutex);
    const uint64_t ticket = hold_tickets++;
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || ticket < released; });
    --holding;
    changed.notify_all();
    return !stopping;
  }

  // REQUIRES: `mutex` held.
  bool is_disowned(const RecordedRequest& rec) const {
    if (rec.method != "POST" || rec.path() != "/v1/trace/migration" || disowned.empty()) return false;
    auto body = json::parse(rec.body);
    if (!body || !body->is_object() || !body->contains("sessionId") || !(*body)["sessionId"].is_string()) return false;
    return std::ranges::find(disowned, (*body)["sessionId"].get<std::string>()) != disowned.end();
  }

  void set_route(Route route) {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < routes.size(); ++i) {
      if (routes[i].method == route.method && routes[i].path == route.path) {
        routes[i] = std::move(route);
        answered[i] = 0;
        return;
      }
    }
    routes.push_back(std::move(route));
    answered.push_back(0);
  }

  static RecordedRequest to_record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // The server library adds the peer's addresses as headers of its own.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      rec.headers.emplace_back(name, value);
    }
    rec.body = req.body;
    return rec;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = to_record(req);
    std::optional<Reply> scripted;
    {
      std::lock_guard lock(mutex);
      if (record_fd >= 0) {
        const std::string line = record_line(rec) + "\n";
        if (::write(record_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          std::fputs("fake service: record file write failed\n", stderr);
        }
      }
      for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].method == rec.method && routes[i].path == rec.path() && !routes[i].replies.empty()) {
          scripted = routes[i].replies[std::min(answered[i], routes[i].replies.size() - 1)];
          ++answered[i];
          break;
        }
      }
      if (scripted && scripted->mode == Mode::builtin) scripted.reset();
      if (!scripted && is_disowned(rec)) scripted = Reply::with(404, R"({"error":"episode not found"})");
      records.push_back(rec);
      if (!keep_bodies) records.back().body.clear();
    }
    changed.notify_all();
    if (scripted) {
      answer(*scripted, rec, res);
      return;
    }
    Reply reply = builtin_reply(rec);
    if (keep_dir && reply.status >= 200 && reply.status < 300) {
      std::lock_guard keep_lock(keep_mutex);
      keep_request(*keep_dir, rec);
    }
    answer(reply, rec, res);
  }

  void answer(const Reply& reply, const RecordedRequest& rec, httplib::Response& res) {
    if (reply.delay > milliseconds::zero() && !wait(reply.delay)) {
      res.status = 503;
      return;
    }
    if (reply.mode == Mode::never_answer) {
      wait(std::nullopt);
      res.status = 503;
      return;
    }
    if (reply.mode == Mode::hold && !hold()) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    std::string content_type = "application/json";
    bool allows_origin = false;
    for (const auto& [name, value] : reply.headers) {
      if (ascii_iequal(name, "content-type")) {
        content_type = value;
      } else {
        allows_origin = allows_origin || ascii_iequal(name, "access-control-allow-origin");
        res.set_header(name.c_str(), value);
      }
    }
    // Any page may read the answers, whatever its origin, unless the script says otherwise.
    if (auto origin = rec.header("origin"); origin && !allows_origin) {
      res.set_header("Access-Control-Allow-Origin", *origin);
      res.set_header("Vary", "Origin");
    }
    if (reply.location) {
      int hop = 0;
      if (auto n = query_value(rec.query(), "hop")) std::from_chars(n->data(), n->data() + n->size(), hop);
      const bool again = hop + 1 < reply.hops;
      res.set_header("Location", again ? fmt::format("{}?hop={}", rec.path(), hop + 1) : *reply.location);
    }
    if (reply.mode == Mode::stall_body || reply.mode == Mode::cut_body) {
      auto body = std::make_shared<std::string>(reply.body);
      const size_t sent = std::min(reply.stall_after, body->size());
      const bool cut = reply.mode == Mode::cut_body;
      res.set_content_provider(body->size(), content_type,
                               [this, body, sent, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < sent) return sink.write(body->data() + offset, sent - offset);
                                 if (!cut) wait(std::nullopt);
                                 return false;  // ends the connection
                               });
      return;
    }
    res.set_content(reply.body, content_type);
  }
};

FakeService::FakeService(Script script) : FakeService(std::move(script), Options{}) {}

FakeService::FakeService(Script script, Options options) : impl_(std::make_unique<Impl>()) {
  if (options.record_file) {
    impl_->record_fd = ::open(options.record_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (impl_->record_fd < 0) throw std::runtime_error("fake service: cannot open " + options.record_file->string());
  }
  for (auto& route : script.routes) impl_->set_route(std::move(route));
  impl_->keep_bodies = options.keep_bodies;
  if (options.keep_dir) {
    if (auto made = files::create_private_dirs(*options.keep_dir); !made) throw std::runtime_error("fake service: " + made.error());
    impl_->keep_dir = options.keep_dir;
  }

  Impl* impl = impl_.get();
  // Stalled and unanswered exchanges each hold a worker until the service stops.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);

  address_ = options.address;
  if (options.port != 0) {
    port_ = impl->server.bind_to_port(address_, options.port) ? options.port : -1;
  } else {
    port_ = impl->server.bind_to_any_port(address_);
  }
  if (port_ <= 0) {
    throw std::runtime_error(options.port != 0 ? fmt::format("fake service: cannot bind {}:{}", address_, options.port)
                                               : "fake service: cannot bind a port on " + address_);
  }
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listen_returned = true;
  });
}

FakeService::~FakeService() { stop(); }

std::string FakeService::base_url() const { return fmt::format("http://{}:{}", address_, port_); }

void FakeService::set_route(Route route) { impl_->set_route(std::move(route)); }

void FakeService::set_replies(std::string method, std::string path, std::vector<Reply> replies) {
  impl_->set_route(Route{std::move(method), std::move(path), std::move(replies)});
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool FakeService::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

size_t FakeService::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->holding;
}

void FakeService::release(size_t count) {
  {
    std::lock_guard lock(impl_->mutex);
    const uint64_t room = UINT64_MAX - impl_->released;
    impl_->released += std::min<uint64_t>(count, room);
  }
  impl_->changed.notify_all();
}

bool FakeService::wait_for_held(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->holding >= count; });
}

void FakeService::disown_episode(std::string session_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->disowned.push_back(std::move(session_id));
}

void FakeService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // The server ignores a stop that comes before its accept loop runs; wait for the loop first.
  while (!impl_->server.is_running() && !impl_->listen_returned) std::this_thread::yield();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace ordovane::fakes
