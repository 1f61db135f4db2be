// The old episode migration against the fake service, over episode folders made at test time.
#include "trace/migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/jpeg.h"
#include "fakes/fake_service.h"
#include "trace_fixture.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::RecordedRequest;
using fakes::Reply;

constexpr const char* kEpisode = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string jpeg(int width = 8, int height = 6) {
  jpeg::RgbImage image{width, height, std::string(static_cast<size_t>(width * height * 3), '\x50')};
  return jpeg::encode(image, 90).value();
}

json::Value click(int64_t seq, std::optional<std::string> shot = std::nullopt, std::string app = "TextEdit") {
  json::Value e = {{"kind", "click"}, {"seq", seq}, {"app", std::move(app)}, {"timestampMs", 1700000000000 + seq}};
  if (shot) e["screenshotFull"] = "frames/" + *shot;
  return e;
}

std::string lines_of(const std::vector<json::Value>& lines) {
  std::string text;
  for (const auto& l : lines) text += json::dump(l) + "\n";
  return text;
}

// An old episode folder as the earlier version left it.
struct OldEpisode {
  std::string name = kEpisode;
  json::Value record = {{"status", "completed"}, {"endedAtMs", 1700000900000}, {"episodeId", kEpisode}};
  std::vector<json::Value> events;
  std::optional<std::vector<json::Value>> focus;
  std::vector<std::string> frames;  // file names in "frames", each a small JPEG

  // One click per frame, each naming its own picture.
  static OldEpisode with_frames(int count) {
    OldEpisode e;
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("{:02}-full.jpg", i);
      e.events.push_back(click(i, name));
      e.frames.push_back(name);
    }
    return e;
  }
};

// The fake service, a service over it and the folder of old episodes.
struct World {
  World() : f(fake.base_url()) {
    root = f.dir / "legacy" / "OrdovaneTrace";
    target = f.agent->trace_context().value().target;
  }

  fs::path make(const OldEpisode& e) {
    const fs::path folder = root / e.name;
    fs::create_directories(folder / "frames");
    testing::write_file(folder / "episode.json", json::dump(e.record));
    testing::write_file(folder / "events.jsonl", lines_of(e.events));
    if (e.focus) testing::write_file(folder / "focus.jsonl", lines_of(*e.focus));
    for (const auto& name : e.frames) testing::write_file(folder / "frames" / name, jpeg());
    return folder;
  }

  // As the retry step calls it, with the target the agent gave it just before.
  Result<bool> migrate() { return trace_transport::migrate_legacy(*f.service, root, target); }

  std::vector<RecordedRequest> at(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<json::Value> frame_metadata() {
    std::vector<json::Value> out;
    for (const auto& r : at("/v1/trace/frame")) out.push_back(fakes::frame_metadata(r).value());
    return out;
  }
  std::vector<json::Value> manifests() {
    std::vector<json::Value> out;
    for (const auto& r : at("/v1/trace/manifest")) out.push_back(json::parse(r.body).value());
    return out;
  }
  // "name/index" of each chunk sent, in order.
  std::vector<std::string> chunks() {
    std::vector<std::string> out;
    for (const auto& r : at("/v1/trace/chunk")) {
      const std::string q = r.query();
      auto value = [&](std::string key) {
        const size_t at = q.find(key + "=");
        const size_t end = q.find('&', at);
        return q.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
      };
      out.push_back(value("name") + "/" + value("index"));
    }
    return out;
  }
  size_t files_in(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  FakeService fake;
  testing::TraceFixture f;
  fs::path root;
  sync::SyncTarget target;
};

class Migration : public ::testing::Test, public World {};

TEST_F(Migration, TenFramesAreOneCallAndTheNextFinishesTheEpisode) {
  const fs::path folder = make(OldEpisode::with_frames(10));
  EXPECT_TRUE(trace_transport::legacy_exists(root));
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(frame_metadata().size(), 10u);
  EXPECT_EQ(files_in(folder / "frames"), 0u);
  EXPECT_TRUE(chunks().empty());
  EXPECT_TRUE(manifests().empty());
  EXPECT_FALSE(fs::exists(folder / ".migrated-v2"));

  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(frame_metadata().size(), 10u);
  EXPECT_EQ(chunks(), std::vector<std::string>{"events/0"});
  ASSERT_EQ(manifests().size(), 1u);
  const json::Value manifest = manifests()[0];
  ASSERT_EQ(manifest["frames"].size(), 10u);
  // Listed in the order of their file names, as the receipts say.
  for (size_t i = 0; i < 10; ++i) {
    const std::string name = fmt::format("{:02}-full.jpg", i);
    EXPECT_EQ(manifest["frames"][i]["frameId"],
              trace_transport::hash(fmt::format("{}:{}:{}", testing::kOwner, kEpisode, name)));
  }
  EXPECT_EQ(manifest["losses"], json::Value::array());
  EXPECT_EQ(manifest["endedAtMs"], 1700000900000);
  EXPECT_EQ(manifest["sessionId"], kEpisode);
  EXPECT_TRUE(fs::exists(folder / ".migrated-v2"));
  EXPECT_FALSE(trace_transport::legacy_exists(root));

  const size_t requests = fake.requests().size();
  EXPECT_EQ(migrate(), false);
  EXPECT_EQ(fake.requests().size(), requests);
}

TEST_F(Migration, ElevenFramesTakeTwoCalls) {
  const fs::path folder = make(OldEpisode::with_frames(11));
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(frame_metadata().size(), 10u);
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(frame_metadata().size(), 11u);
  EXPECT_EQ(manifests().size(), 1u);
  EXPECT_EQ(manifests()[0]["frames"].size(), 11u);
  EXPECT_TRUE(fs::exists(folder / ".migrated-v2"));
  EXPECT_EQ(migrate(), false);
}

TEST_F(Migration, FrameMetadataSeqAndKind) {
  OldEpisode e;
  e.events = {click(3, "3-full.jpg"), {{"kind", "result"}, {"seq", 3}, {"app", "TextEdit"}}, click(4, "4-full.jpg"),
              {{"kind", "click"}, {"seq", 7}, {"app", "TextEdit"}, {"screenshotCrop", "frames/7-crop.jpg"}}};
  e.frames = {"3-full.jpg", "4-full.jpg", "7-crop.jpg"};
  make(e);
  ASSERT_EQ(migrate(), true);
  std::map<std::string, json::Value> by_kind;
  for (auto& m : frame_metadata()) by_kind[m["kind"]] = m;
  ASSERT_EQ(by_kind.size(), 3u);
  EXPECT_EQ(by_kind["after"]["seq"], 3);
  EXPECT_EQ(by_kind["before"]["seq"], 4);
  EXPECT_EQ(by_kind["crop"]["seq"], 7);

  const json::Value& m = by_kind["after"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "capturedAtMs", "contentType", "cursor", "frameId", "height", "kind",
                                            "protocolVersion", "seq", "sessionId", "sha256", "targetBounds", "url",
                                            "width"}));
  EXPECT_EQ(m["capturedAtMs"], fakes::kMigrationStartedAtMs);
  EXPECT_EQ(m["width"], 8);
  EXPECT_EQ(m["height"], 6);
  EXPECT_EQ(m["app"], nullptr);
  EXPECT_EQ(m["protocolVersion"], 2);
  const auto uploads = at("/v1/trace/frame");
  for (const auto& r : uploads) {
    auto meta = fakes::frame_metadata(r).value();
    EXPECT_EQ(meta["sha256"], trace_transport::hash(r.body));
    EXPECT_TRUE(jpeg::decode(r.body)) << "sent as a JPEG";
  }
}

TEST_F(Migration, AFrameFileNoKeptLineNamesHoldsTheEpisodeBack) {
  OldEpisode e = OldEpisode::with_frames(2);
  // The line that names it is from a password manager, which shaping drops.
  e.events.push_back(click(9, "09-full.jpg", "1Password 7"));
  e.frames.push_back("09-full.jpg");
  const fs::path folder = make(e);
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(frame_metadata().size(), 2u);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(migrate(), false);
    EXPECT_TRUE(fs::exists(folder / "frames" / "09-full.jpg"));
  }
  EXPECT_EQ(at("/v1/trace/migration").size(), 3u) << "each call asks again";
  EXPECT_TRUE(manifests().empty());
  EXPECT_TRUE(trace_transport::legacy_exists(root));
}

TEST_F(Migration, MissingImagesAreCountedOnceEach) {
  OldEpisode e = OldEpisode::with_frames(1);
  e.events.push_back(click(5, "05-full.jpg"));
  e.events.push_back(click(6, "05-full.jpg"));
  e.events.push_back({{"kind", "click"}, {"seq", 7}, {"app", "TextEdit"}, {"screenshotCrop", "frames/07-crop.jpg"}});
  make(e);
  EXPECT_EQ(migrate(), true);
  ASSERT_EQ(manifests().size(), 1u) << "no frame file left: finished in one call";
  EXPECT_EQ(manifests()[0]["losses"], json::parse(R"([{"reason":"legacy_image_missing","count":2}])").value());
  EXPECT_EQ(manifests()[0]["frames"].size(), 1u);
}

TEST_F(Migration, ChunksOfBothFilesInOrder) {
  OldEpisode e;
  for (int i = 0; i < 33; ++i) e.events.push_back(click(i));
  e.focus.emplace();
  for (int i = 0; i < 40; ++i) {
    e.focus->push_back({{"app", "TextEdit"}, {"durationMs", i}, {"windowTitle", "Draft"}, {"text", "typed"}});
  }
  make(e);
  testing::change_agent(*f.agent, [](auto& in) { in.policy.collect_window_title = false; });
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(chunks(), (std::vector<std::string>{"events/0", "events/1", "focus/0", "focus/1"}));
  const auto sent = at("/v1/trace/chunk");
  EXPECT_EQ(std::count(sent[3].body.begin(), sent[3].body.end(), '\n'), 8) << "the 33rd to 40th focus lines";
  EXPECT_EQ(sent[2].body.find("windowTitle"), std::string::npos);
  EXPECT_EQ(sent[2].body.find("typed"), std::string::npos);
  std::vector<std::string> listed;
  const json::Value manifest = manifests().at(0);
  for (const auto& c : manifest["chunks"]) {
    listed.push_back(c["name"].get<std::string>() + "/" + std::to_string(c["index"].get<int>()));
  }
  EXPECT_EQ(listed, chunks());
  EXPECT_EQ(manifest["chunks"][3]["sha256"], trace_transport::hash(sent[3].body));
}

TEST_F(Migration, OnlyEpisodeFoldersAreTaken) {
  OldEpisode other = OldEpisode::with_frames(1);
  other.name = "misc";
  make(other);
  OldEpisode dotted = OldEpisode::with_frames(1);
  dotted.name = "ep-1.2";
  make(dotted);
  testing::write_file(root / "ep-file", "not a folder");
  fs::create_directory(f.dir / "elsewhere");
  fs::create_directory_symlink(f.dir / "elsewhere", root / "ep-link");
  EXPECT_EQ(migrate(), false);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(trace_transport::legacy_exists(root)) << "the folders that are never taken still count";
}

TEST_F(Migration, NothingIsSentOutsideTheActiveHours) {
  const fs::path folder = make(OldEpisode::with_frames(3));
  testing::change_agent(*f.agent, [](auto& in) {
    in.policy.active_hours = {.start = "01:00", .end = "01:01", .timezone = "UTC"};
  });
  EXPECT_EQ(migrate(), false);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(files_in(folder / "frames"), 3u);
  EXPECT_FALSE(fs::exists(folder / ".migrated-v2"));

  // Once within them, the episode goes out whole.
  testing::change_agent(*f.agent, [](auto& in) { in.policy.active_hours.end = "23:59"; });
  EXPECT_EQ(migrate(), true);
  EXPECT_EQ(manifests().size(), 1u);
  EXPECT_EQ(chunks(), std::vector<std::string>{"events/0"});
}

TEST_F(Migration, AnInterruptedEpisodeIsResumedWithoutLoss) {
  const fs::path folder = make(OldEpisode::with_frames(3));
  // The first call ends before the marker: its manifest is refused.
  fake.set_replies("POST", "/v1/trace/manifest", {Reply::with(500)});
  auto first = migrate();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "画像送信 HTTP 500");
  EXPECT_EQ(files_in(folder / "frames"), 0u);
  EXPECT_FALSE(fs::exists(folder / ".migrated-v2"));

  // A frame sent before, whose file was not deleted when the program ended, is sent again with the
  // same identifier; its receipt is replaced, so it is listed once.
  testing::write_file(folder / "frames" / "01-full.jpg", jpeg(16, 12));
  fake.set_replies("POST", "/v1/trace/manifest", {});
  EXPECT_EQ(migrate(), true);
  const auto frames = frame_metadata();
  ASSERT_EQ(frames.size(), 4u);
  const json::Value& again = frames[3];
  EXPECT_EQ(again["frameId"], trace_transport::hash(fmt::format("{}:{}:01-full.jpg", testing::kOwner, kEpisode)));
  EXPECT_EQ(again["width"], 16);
  ASSERT_EQ(manifests().size(), 2u);
  const json::Value manifest = manifests()[1];
  ASSERT_EQ(manifest["frames"].size(), 3u);
  EXPECT_EQ(manifest["frames"][1], json::Value({{"frameId", again["frameId"]}, {"sha256", again["sha256"]}}));
  EXPECT_EQ(manifest["losses"], json::Value::array());
  EXPECT_EQ(chunks(), (std::vector<std::string>{"events/0", "events/0"})) << "chunks are sent again whole";
  EXPECT_TRUE(fs::exists(folder / ".migrated-v2"));
}

TEST_F(Migration, FailuresAndFoldersPassedOver) {
  struct Case {
    const char* name;
    std::function<void(World&, const fs::path& folder)> arrange;
    std::optional<std::string> error;  // none: passed over (false)
  };
  auto ownership = [](Reply reply) {
    return [reply](World& t, const fs::path&) { t.fake.set_replies("POST", "/v1/trace/migration", {reply}); };
  };
  auto record = [](std::string text) {
    return [text](World&, const fs::path& folder) { testing::write_file(folder / "episode.json", text); };
  };
  auto events = [](std::string text) {
    return [text](World&, const fs::path& folder) { testing::write_file(folder / "events.jsonl", text); };
  };
  const std::vector<Case> cases = {
      {"no episode record", [](World&, const fs::path& folder) { fs::remove(folder / "episode.json"); }, {}},
      {"record not JSON", record("{"), "旧セッション情報が破損しています"},
      {"not completed", record(R"({"status":"recording","endedAtMs":1})"), {}},
      {"no end", record(R"({"status":"completed"})"), {}},
      {"end not an integer", record(R"({"status":"completed","endedAtMs":1.5})"), {}},
      {"not this device's", ownership(Reply::with(404)), {}},
      {"not owned", ownership(Reply::with(200, R"({"owned":false,"sessionId":"x","startedAtMs":1})")), {}},
      {"another session",
       ownership(Reply::with(200, R"({"owned":true,"sessionId":"ep-OTHER","startedAtMs":1})")), {}},
      {"service error", ownership(Reply::with(503)), "画像送信 HTTP 503"},
      {"refused token", ownership(Reply::with(401)), "認証または収集権限を確認してください"},
      {"answer not JSON", ownership(Reply::with(200, "<html>")), "legacy ownership response"},
      {"no start", ownership(Reply::with(200, fmt::format(R"({{"owned":true,"sessionId":"{}"}})", kEpisode))),
       "legacy timestamp missing"},
      {"no events file", [](World&, const fs::path& folder) { fs::remove(folder / "events.jsonl"); },
       "旧イベントを読み込めません"},
      {"a broken line", events("{\"seq\":1}\n{oops}\n"), "旧イベントが破損しています"},
      {"an empty line", events("{\"seq\":1}\n\n{\"seq\":2}\n"), "旧イベントが破損しています"},
      {"no trace context", [](World& t, const fs::path&) { t.f.agent->disconnect(); }, "collection disabled"},
      {"a frame name without a number",
       [](World&, const fs::path& folder) {
         testing::write_file(folder / "events.jsonl", lines_of({click(1, "shot-full.jpg")}));
         testing::write_file(folder / "frames" / "shot-full.jpg", jpeg());
       },
       "旧画像の識別子が不明です"},
      {"a frame that is no image",
       [](World&, const fs::path& folder) { testing::write_file(folder / "frames" / "00-full.jpg", "not a JPEG"); },
       "旧画像を読み込めません"},
      {"a frame over 8 MiB",
       [](World&, const fs::path& folder) {
         const int fd = ::open((folder / "frames" / "00-full.jpg").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_EQ(::ftruncate(fd, 8'388'609), 0);
         ::close(fd);
       },
       "旧画像がサイズ上限を超えています"},
  };
  for (const auto& c : cases) {
    World t;
    const fs::path folder = t.make(OldEpisode::with_frames(1));
    c.arrange(t, folder);
    auto outcome = t.migrate();
    if (c.error) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
    } else {
      EXPECT_EQ(outcome, false) << c.name;
    }
    EXPECT_FALSE(fs::exists(folder / ".migrated-v2")) << c.name;
    EXPECT_TRUE(t.manifests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace ordovane
