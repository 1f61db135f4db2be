// The fake service's keep folder: what the built-in answers accepted lands as files a person can
// read, and identifiers from the request never steer a file outside the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/base64.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "fakes/fake_service.h"
#include "test_support.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

http::Outcome<http::Response> call(http::Method method, std::string url, std::string body = {},
                                   std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.timeout = 5s;
  return http::perform(r);
}

std::string read(const fs::path& path) { return files::read_all(path).value_or("<missing " + path.string() + ">"); }

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

TEST(FakeServiceKeep, AcceptedRequestsLandAsFilesAndRefusedOrScriptedOnesDoNot) {
  testing::TempDir dir;
  const fs::path keep = dir / "kept";
  fakes::FakeService::Options options;
  options.keep_dir = keep;
  fakes::FakeService service({}, options);
  service.set_replies("POST", "/v1/agent/heartbeat", {fakes::Reply::with(500)});
  const std::string base = service.base_url();

  ASSERT_TRUE(call(http::Method::post, base + "/v1/events", R"({"events":[{"id":"e1"},{"id":"e2"}]})"));
  ASSERT_FALSE(call(http::Method::post, base + "/v1/agent/heartbeat", R"({"n":1})"));  // scripted: not kept
  ASSERT_TRUE(call(http::Method::post, base + "/v1/agent/device/start", R"({"deviceName":"mac"})"));
  ASSERT_TRUE(call(http::Method::post, base + "/v1/agent/device/token", R"({"deviceCode":"fake-device-code"})"));
  ASSERT_FALSE(call(http::Method::post, base + "/v1/agent/device/token", R"({"deviceCode":"other"})"));  // refused
  ASSERT_TRUE(call(http::Method::post, base + "/v1/trace/session?protocolVersion=2", R"({"id":"ep-1"})"));
  const std::string metadata = R"({"sessionId":"ep-1","frameId":"f-1","sha256":"00"})";
  ASSERT_TRUE(call(http::Method::put, base + "/v1/trace/frame?protocolVersion=2", std::string("\xff\xd8jpeg", 6),
                   {{"x-ordovane-frame-metadata", base64::encode(metadata)}}));
  ASSERT_TRUE(call(http::Method::put, base + "/v1/trace/chunk?sessionId=ep-1&name=events&index=0", "line\n"));
  ASSERT_TRUE(call(http::Method::post, base + "/v1/trace/manifest", R"({"sessionId":"ep-1","frames":[]})"));
  // Names that would leave the folder or hide a file.
  ASSERT_TRUE(call(http::Method::post, base + "/v1/trace/manifest", R"({"sessionId":"../../escape"})"));
  ASSERT_TRUE(call(http::Method::put, base + "/v1/trace/chunk?sessionId=.hidden&name=a%2F..%2Fb&index=1", "x"));

  EXPECT_EQ(tree(keep), (std::set<std::string>{"events.jsonl", "devices.jsonl", "traces/ep-1/session.json",
                                                "traces/ep-1/frames/f-1.jpg", "traces/ep-1/frames/f-1.json",
                                                "traces/ep-1/chunks/events-0", "traces/ep-1/manifest.json",
                                                "traces/unnamed/manifest.json", "traces/unnamed/chunks/unnamed-1"}));
  EXPECT_EQ(read(keep / "events.jsonl"), "{\"id\":\"e1\"}\n{\"id\":\"e2\"}\n");
  EXPECT_EQ(read(keep / "devices.jsonl"),
            "{\"body\":{\"deviceName\":\"mac\"},\"path\":\"/v1/agent/device/start\"}\n"
            "{\"body\":{\"deviceCode\":\"fake-device-code\"},\"path\":\"/v1/agent/device/token\"}\n");
  EXPECT_EQ(read(keep / "traces/ep-1/frames/f-1.jpg"), std::string("\xff\xd8jpeg", 6));
  EXPECT_EQ(read(keep / "traces/ep-1/frames/f-1.json"), metadata);
  EXPECT_EQ(read(keep / "traces/ep-1/chunks/events-0"), "line\n");
  EXPECT_EQ(read(keep / "traces/ep-1/manifest.json"), R"({"sessionId":"ep-1","frames":[]})");
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

}  // namespace
}  // namespace ordovane
