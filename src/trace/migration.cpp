#include "trace/migration.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/ids.h"
#include "common/jpeg.h"
#include "common/json.h"
#include "trace/trace.h"
#include "trace/trace_cache.h"
#include "trace/upload_exchange.h"

namespace ordovane::trace_transport {
namespace {

namespace fs = std::filesystem;

constexpr int kProtocolVersion = 2;
constexpr const char* kEpisodeBroken = "旧セッション情報が破損しています";
constexpr const char* kEventsUnreadable = "旧イベントを読み込めません";
constexpr const char* kEventsBroken = "旧イベントが破損しています";
constexpr const char* kFrameUnnamed = "旧画像の識別子が不明です";
constexpr const char* kFrameTooLarge = "旧画像がサイズ上限を超えています";
constexpr const char* kFrameUnreadable = "旧画像を読み込めません";
constexpr const char* kFrameNotConverted = "旧画像の変換に失敗";
constexpr const char* kFrameNotDeleted = "旧画像の削除に失敗しました";

// The entry's own type, without following a link.
bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}
bool is_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular && !ec;
}
bool marked(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / kMigratedMarker, ec));
}

// "ep-" and then only ASCII letters, digits and hyphens (so no byte of another encoding passes).
bool episode_name(std::string_view name) {
  if (!name.starts_with("ep-")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The entries of `folder` in the order the file system lists them; an entry that cannot be read
// ends the listing. None when the folder cannot be listed.
std::optional<std::vector<fs::directory_entry>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

std::optional<int64_t> integer_at(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto value = json::as_i64(*it);
  if (!value) return std::nullopt;
  return *value;
}

const std::string* text_at(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The last component of a relative screenshot path ("frames/3-full.jpg" gives "3-full.jpg").
std::string last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<json::Value> shaped_lines(std::string_view text, const policy::CollectionPolicy& policy,
                                      time::TimePoint now) {
  std::vector<json::Value> lines;
  const std::string shaped = trace::shape_trace_lines(text, policy, now);
  std::string_view rest = shaped;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    if (auto value = json::parse(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

Job legacy_job(std::string id, const std::string& owner, const std::string& session, int64_t started,
               std::string_view operation, json::Value metadata, std::string payload) {
  Job job;
  job.id = std::move(id);
  job.owner = owner;
  job.session = session;
  job.started = started;
  job.operation = std::string(operation);
  job.metadata = std::move(metadata);
  job.payload = std::move(payload);
  return job;
}

std::string legacy_frame_id(const std::string& owner, const std::string& session, const std::string& name) {
  return hash(fmt::format("{}:{}:{}", owner, session, name));
}

Result<LegacyOwnership> ask_ownership(Service& service, const sync::SyncTarget& target, const std::string& session) {
  http::Request request;
  request.method = http::Method::post;
  request.url = fmt::format("{}/v1/trace/migration", target.api_base_url);
  request.headers.push_back({"authorization", fmt::format("Bearer {}", target.device_token)});
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::dump(json::Value{{"sessionId", session}});
  auto answer = service.client.perform(std::move(request));
  if (!answer) {
    if (answer.error().kind == http::Error::Kind::status && answer.error().status == 404) return LegacyOwnership{};
    return fail(service.http_error(answer.error(), target.device_token));
  }
  return read_ownership_answer(answer->body, session);
}

// What one episode folder came to.
enum class Outcome { passed_over, worked };

class Episode {
 public:
  Episode(Service& service, const sync::SyncTarget& target, fs::path folder, std::string session)
      : service_(service), target_(target), folder_(std::move(folder)), session_(std::move(session)) {}

  Result<Outcome> migrate() {
    auto record_text = files::read_all(folder_ / "episode.json");
    if (!record_text) return Outcome::passed_over;
    auto ended = read_episode_record(*record_text);
    if (!ended) return fail(std::move(ended.error()));
    if (!*ended) return Outcome::passed_over;
    ended_ = **ended;

    auto ownership = ask_ownership(service_, target_, session_);
    if (!ownership) return fail(std::move(ownership.error()));
    if (!ownership->owned) return Outcome::passed_over;
    started_ = ownership->started;

    owner_ = owner_key(target_);
    auto events_text = files::read_all(folder_ / "events.jsonl");
    if (!events_text) return fail(kEventsUnreadable);
    auto raw = read_event_lines(*events_text);
    if (!raw) return fail(kEventsBroken);
    raw_ = std::move(*raw);

    auto context = service_.agent ? service_.agent->trace_context() : std::nullopt;
    if (!context) return fail("collection disabled");
    policy_ = std::move(context->policy);
    now_ = service_.clock.now_utc();
    // Shaping would keep no line now, and the episode would be finished without its lines.
    if (!policy_.within_active_hours(now_)) return Outcome::passed_over;

    auto frames = send_frames(frames_named_by(shaped_lines(*events_text, policy_, now_)));
    if (!frames) return fail(std::move(frames.error()));
    if (*frames) return **frames;

    std::vector<json::Value> chunks;
    for (const char* name : {"events", "focus"}) {
      if (auto sent = send_chunks(name, chunks); !sent) return fail(std::move(sent.error()));
    }
    if (auto sent = send_manifest(std::move(chunks)); !sent) return fail(std::move(sent.error()));

    if (auto marker = files::touch_private(folder_ / kMigratedMarker); !marker) return fail(std::move(marker.error()));
    return Outcome::worked;
  }

 private:
  // Uploads the referenced frame files. An outcome when the call ends here (ten frames sent, or a
  // frame file that no kept line names holds the episode back); nothing when the episode goes on to
  // its chunks.
  Result<std::optional<Outcome>> send_frames(const std::set<std::string>& referenced) {
    auto entries = list(folder_ / "frames");
    if (!entries) return std::nullopt;
    size_t uploaded = 0;
    bool unreferenced = false;
    for (const auto& entry : *entries) {
      if (!is_regular(entry)) continue;
      const std::string name = entry.path().filename().string();
      if (!referenced.contains(name)) {
        unreferenced = true;
        continue;
      }
      if (auto sent = send_frame(entry.path(), name); !sent) return fail(std::move(sent.error()));
      if (++uploaded == kLegacyFramesPerCall) return Outcome::worked;
    }
    // The episode waits until every frame file left is named by a kept line.
    if (unreferenced) return uploaded > 0 ? Outcome::worked : Outcome::passed_over;
    return std::nullopt;
  }

  Result<void> send_frame(const fs::path& path, const std::string& name) {
    auto frame = read_frame_name(name, raw_);
    if (!frame) return fail(std::move(frame.error()));
    const int64_t seq = frame->seq;
    const std::string& kind = frame->kind;

    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
    if (size > kLegacyImageLimit) return fail(kFrameTooLarge);
    auto bytes = files::read_all(path);
    if (!bytes) return fail(kFrameUnreadable);
    auto image = jpeg::decode(*bytes);
    if (!image) return fail(kFrameUnreadable);
    auto encoded = jpeg::encode(*image, kLegacyJpegQuality);
    if (!encoded) return fail(kFrameNotConverted);
    if (encoded->size() > kLegacyImageLimit) return fail(kFrameTooLarge);

    const std::string sha = hash(*encoded);
    const std::string frame_id = legacy_frame_id(owner_, session_, name);
    json::Value metadata = {{"protocolVersion", kProtocolVersion},
                            {"sessionId", session_},
                            {"frameId", frame_id},
                            {"seq", seq},
                            {"kind", kind},
                            {"capturedAtMs", started_},
                            {"contentType", "image/jpeg"},
                            {"width", image->width},
                            {"height", image->height},
                            {"sha256", sha},
                            {"cursor", nullptr},
                            {"targetBounds", nullptr},
                            {"app", nullptr},
                            {"url", nullptr}};
    if (auto sent = service_.request(legacy_job(frame_id, owner_, session_, started_, kOperationFrame,
                                                std::move(metadata), std::move(*encoded)));
        !sent) {
      return sent;
    }
    {
      auto cache = service_.cache.lock();
      if (*cache == nullptr) return fail("image cache unavailable");
      if (auto kept = (*cache)->legacy_receipt(session_, owner_, name, frame_id, sha); !kept) return kept;
    }
    // Only a frame with its receipt is deleted, so the manifest can always list it.
    if (!fs::remove(path, ec) || ec) return fail(kFrameNotDeleted);
    return {};
  }

  Result<void> send_chunks(const char* name, std::vector<json::Value>& entries) {
    const fs::path path = folder_ / fmt::format("{}.jsonl", name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    auto text = files::read_all(path);
    if (!text) return fail(kEventsUnreadable);

    std::vector<std::string> lines;
    for (json::Value& line : shaped_lines(*text, policy_, now_)) {
      if (line.is_object()) {
        line.erase("text");
        line.erase("screenText");
        line.erase("targetOcrText");
        if (!policy_.collect_window_title) {
          line.erase("windowTitle");
          if (auto target = line.find("target"); target != line.end() && target->is_object()) {
            target->erase("windowTitle");
          }
        }
      }
      lines.push_back(json::dump(line) + "\n");
    }
    for (size_t first = 0, index = 0; first < lines.size(); first += 32, ++index) {
      std::string payload;
      for (size_t i = first; i < std::min(lines.size(), first + 32); ++i) payload += lines[i];
      json::Value metadata = {{"name", name}, {"index", index}, {"sha256", hash(payload)}};
      json::Value entry = metadata;
      if (auto sent = service_.request(legacy_job(ids::uuid_v4(), owner_, session_, started_, kOperationChunk,
                                                  std::move(metadata), std::move(payload)));
          !sent) {
        return sent;
      }
      entries.push_back(std::move(entry));
    }
    return {};
  }

  Result<void> send_manifest(std::vector<json::Value> chunks) {
    std::vector<json::Value> frames;
    {
      auto cache = service_.cache.lock();
      if (*cache == nullptr) return fail("image cache unavailable");
      auto receipts = (*cache)->legacy_frames(session_, owner_);
      if (!receipts) return fail(std::move(receipts.error()));
      frames = std::move(*receipts);
    }
    std::set<std::string> sent;
    for (const auto& frame : frames) {
      if (const std::string* id = text_at(frame, "frameId")) sent.insert(*id);
    }
    std::set<std::string> missing;
    for (const auto& name : frames_named_by(raw_)) {
      const std::string id = legacy_frame_id(owner_, session_, name);
      if (!sent.contains(id)) missing.insert(id);
    }
    json::Value losses = json::Value::array();
    if (!missing.empty()) losses.push_back({{"reason", kLegacyImageMissing}, {"count", missing.size()}});
    json::Value manifest = {{"protocolVersion", kProtocolVersion}, {"sessionId", session_},
                            {"frames", json::Value(std::move(frames))}, {"chunks", json::Value(std::move(chunks))},
                            {"losses", std::move(losses)},          {"endedAtMs", ended_}};
    return service_.request(
        legacy_job(ids::uuid_v4(), owner_, session_, started_, kOperationManifest, std::move(manifest), {}));
  }

  Service& service_;
  const sync::SyncTarget& target_;
  const fs::path folder_;
  const std::string session_;
  std::string owner_;
  int64_t started_ = 0;
  int64_t ended_ = 0;
  std::vector<json::Value> raw_;
  policy::CollectionPolicy policy_;
  time::TimePoint now_;
};

}  // namespace

Result<std::optional<int64_t>> read_episode_record(std::string_view text) {
  auto record = json::parse(text);
  if (!record) return fail(kEpisodeBroken);
  const std::string* status = text_at(*record, "status");
  auto ended = integer_at(*record, "endedAtMs");
  if (status == nullptr || *status != "completed" || !ended) return std::optional<int64_t>{};
  return ended;
}

std::optional<std::vector<json::Value>> read_event_lines(std::string_view text) {
  std::vector<json::Value> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    lines.push_back(std::move(*value));
  }
  return lines;
}

std::set<std::string> frames_named_by(const std::vector<json::Value>& lines) {
  std::set<std::string> names;
  for (const auto& line : lines) {
    for (const char* key : {"screenshotFull", "screenshotCrop"}) {
      if (const std::string* path = text_at(line, key)) names.insert(last_component(*path));
    }
  }
  return names;
}

Result<LegacyFrame> read_frame_name(std::string_view file_name, const std::vector<json::Value>& events) {
  const std::string stem = fs::path(file_name).stem().string();
  const std::string_view number = std::string_view(stem).substr(0, stem.find('-'));
  int64_t seq = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), seq);
  if (number.empty() || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) {
    return fail(kFrameUnnamed);
  }
  LegacyFrame frame{seq, "before"};
  if (stem.size() >= 4 && stem.ends_with("crop")) {
    frame.kind = "crop";
  } else if (std::any_of(events.begin(), events.end(), [&](const json::Value& event) {
               const std::string* event_kind = text_at(event, "kind");
               return integer_at(event, "seq") == seq && event_kind != nullptr && *event_kind == "result";
             })) {
    frame.kind = "after";
  }
  return frame;
}

Result<LegacyOwnership> read_ownership_answer(std::string_view body_text, std::string_view session) {
  auto body = json::parse(body_text);
  if (!body) return fail("legacy ownership response");
  auto owned = body->is_object() ? body->find("owned") : body->end();
  const std::string* answered = text_at(*body, "sessionId");
  if (!body->is_object() || owned == body->end() || !owned->is_boolean() || !owned->get<bool>() ||
      answered == nullptr || *answered != session) {
    return LegacyOwnership{};
  }
  auto started = integer_at(*body, "startedAtMs");
  if (!started) return fail("legacy timestamp missing");
  return LegacyOwnership{true, *started};
}

std::optional<fs::path> legacy_folder_in(const std::optional<fs::path>& legacy_home) {
  if (!legacy_home) return std::nullopt;
  return *legacy_home / kLegacyFolder;
}

bool legacy_exists(const std::optional<fs::path>& root) {
  if (!root) return false;
  auto entries = list(*root);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [](const fs::directory_entry& e) { return is_folder(e) && !marked(e.path()); });
}

Result<bool> migrate_legacy(Service& service, const std::optional<fs::path>& root, const sync::SyncTarget& target) {
  if (!root) return false;
  // Outside the active hours nothing is asked or sent at all.
  if (auto context = service.agent ? service.agent->trace_context() : std::nullopt;
      context && !context->policy.within_active_hours(service.clock.now_utc())) {
    return false;
  }
  auto entries = list(*root);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    if (!is_folder(entry) || marked(entry.path()) || !episode_name(name)) continue;
    auto outcome = Episode(service, target, entry.path(), name).migrate();
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == Outcome::worked) return true;
  }
  return false;
}

Result<bool> Service::migrate_legacy(const sync::SyncTarget& target) {
  return trace_transport::migrate_legacy(*this, legacy_root, target);
}

}  // namespace ordovane::trace_transport
