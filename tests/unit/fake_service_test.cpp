#include "fakes/fake_service.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/http.h"
#include "common/json.h"
#include "common/process.h"
#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;

http::Outcome<http::Response> call(http::Method method, std::string url, std::string body = {},
                                   std::vector<http::Header> headers = {}, std::chrono::milliseconds timeout = 5s) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.timeout = timeout;
  return http::perform(r);
}

json::Value answer_json(const http::Outcome<http::Response>& r) {
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return nullptr;
  auto v = json::parse(r->body);
  EXPECT_TRUE(v) << r->body;
  return v ? *v : json::Value();
}

TEST(FakeService, BuiltInAnswersOfTheServiceRoutes) {
  FakeService service;
  const std::string base = service.base_url();
  EXPECT_EQ(answer_json(call(http::Method::get, base + "/v1/agent/policy")), json::parse(fakes::kDefaultPolicy).value());
  EXPECT_TRUE(call(http::Method::post, base + "/v1/events", R"({"events":[]})"));
  EXPECT_TRUE(call(http::Method::post, base + "/v1/agent/heartbeat", "{}"));
  EXPECT_EQ(answer_json(call(http::Method::post, base + "/v1/trace/session?protocolVersion=2", "{}")),
            json::Value({{"status", "registered"}}));
  EXPECT_EQ(answer_json(call(http::Method::put, base + "/v1/trace/frame?protocolVersion=2", "jpeg",
                             {{"x-ordovane-frame-metadata", "eyJmcmFtZUlkIjoiZi0xIiwic2hhMjU2IjoiYWJjIiwib3RoZXIiOjF9"}})),
            json::Value({{"status", "stored"}, {"frameId", "f-1"}, {"sha256", "abc"}}));
  EXPECT_EQ(answer_json(call(http::Method::put, base + "/v1/trace/chunk?sessionId=ep-1&name=events&index=0",
                             "line1\nline2\n")),
            json::Value({{"status", "stored"},
                         {"sha256", "2751a3a2f303ad21752038085e2b8c5f98ecff61a2e4ebbd43506a941725be80"}}));
  EXPECT_EQ(answer_json(call(http::Method::post, base + "/v1/trace/manifest", "{}")), json::Value({{"status", "complete"}}));
  EXPECT_EQ(answer_json(call(http::Method::post, base + "/v1/trace/migration", R"({"sessionId":"ep-9"})")),
            json::Value({{"owned", true}, {"sessionId", "ep-9"}, {"startedAtMs", fakes::kMigrationStartedAtMs}}));

  auto no_metadata = call(http::Method::put, base + "/v1/trace/frame?protocolVersion=2", "jpeg");
  ASSERT_FALSE(no_metadata);
  EXPECT_EQ(no_metadata.error().status, 400);
  auto unknown = call(http::Method::get, base + "/v1/elsewhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  // A known path under another method is not a route either.
  auto wrong_method = call(http::Method::get, base + "/v1/events");
  ASSERT_FALSE(wrong_method);
  EXPECT_EQ(wrong_method.error().status, 404);

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[5].path(), "/v1/trace/chunk");
  EXPECT_EQ(seen[5].query(), "sessionId=ep-1&name=events&index=0");
  EXPECT_EQ(seen[5].body, "line1\nline2\n");
}

TEST(FakeService, DeviceConnectionRoutes) {
  FakeService service;
  const std::string base = service.base_url();
  EXPECT_EQ(answer_json(call(http::Method::post, base + "/v1/agent/device/start",
                             R"({"deviceName":"Mac","platform":"macOS","agentVersion":"0.1.31"})")),
            json::Value({{"deviceCode", fakes::kDeviceCode},
                         {"userCode", fakes::kUserCode},
                         {"verificationUrl", fakes::kVerificationUrl},
                         {"verificationUrlComplete", fakes::kVerificationUrlComplete},
                         {"interval", 3}}));
  EXPECT_EQ(answer_json(call(http::Method::post, base + "/v1/agent/device/token",
                             json::dump(json::Value{{"deviceCode", fakes::kDeviceCode}}))),
            json::Value({{"deviceToken", fakes::kDeviceToken},
                         {"organizationId", fakes::kOrganizationId},
                         {"organizationName", fakes::kOrganizationName},
                         {"userId", fakes::kUserId},
                         {"deviceId", fakes::kDeviceId}}));
  for (const char* body : {R"({"deviceCode":"other"})", "{}", "not json"}) {
    auto refused = call(http::Method::post, base + "/v1/agent/device/token", body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().status, 400) << body;
  }
  EXPECT_EQ(answer_json(call(http::Method::get, base + "/v1/agent/policy"))["organizationName"],
            fakes::kOrganizationName);
}

TEST(FakeService, AnswersCrossOriginRequestsAndPreflights) {
  FakeService service;
  service.set_replies("POST", "/v1/agent/device/token", {Reply::with(202)});
  Reply own = Reply::with(200, "{}");
  own.headers = {{"Access-Control-Allow-Origin", "ordovane://only"}};
  service.set_replies("GET", "/own-cors", {own});
  httplib::Client client("127.0.0.1", service.port());
  const std::string origin = "ordovane://localhost";

  auto preflight = client.Options("/v1/agent/policy", {{"Origin", origin},
                                                        {"Access-Control-Request-Method", "GET"},
                                                        {"Access-Control-Request-Headers", "authorization"},
                                                        {"Access-Control-Request-Private-Network", "true"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "authorization");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Private-Network"), "true");

  // Built-in and scripted answers alike carry the origin back; a script's own header stands.
  auto built_in = client.Get("/v1/agent/policy", {{"Origin", origin}});
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->get_header_value("Access-Control-Allow-Origin"), origin);
  auto scripted = client.Post("/v1/agent/device/token", {{"Origin", "null"}}, "{}", "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 202);
  EXPECT_EQ(scripted->get_header_value("Access-Control-Allow-Origin"), "null");
  auto own_header = client.Get("/own-cors", {{"Origin", origin}});
  ASSERT_TRUE(own_header);
  EXPECT_EQ(own_header->get_header_value("Access-Control-Allow-Origin"), "ordovane://only");
  // Without an Origin nothing is added, and an OPTIONS that is no preflight is no route.
  auto plain = client.Get("/v1/agent/policy");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  auto bare_options = client.Options("/v1/agent/policy");
  ASSERT_TRUE(bare_options);
  EXPECT_EQ(bare_options->status, 404);

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "OPTIONS");
  EXPECT_EQ(seen[0].header("origin"), origin);
}

TEST(FakeService, ScriptedRepliesInTurnThenTheLastRepeats) {
  FakeService service;
  Reply teapot = Reply::with(418, "short and stout");
  teapot.headers = {{"Content-Type", "text/plain"}, {"X-Extra", "1"}};
  service.set_replies("POST", "/v1/events", {Reply::with(500), teapot, Reply::with(201, "third")});
  const std::string url = service.base_url() + "/v1/events";
  EXPECT_EQ(call(http::Method::post, url).error().status, 500);
  EXPECT_EQ(call(http::Method::post, url).error().status, 418);
  for (int i = 0; i < 2; ++i) {
    auto r = call(http::Method::post, url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "third");
  }
  // Replacing a route starts its replies again; an empty list gives back the built-in answer.
  service.set_replies("POST", "/v1/events", {Reply::with(503)});
  EXPECT_EQ(call(http::Method::post, url).error().status, 503);
  service.set_replies("POST", "/v1/events", {});
  EXPECT_TRUE(call(http::Method::post, url));
}

TEST(FakeService, DelayedAnswerAndStopReleasingStalledExchanges) {
  FakeService service;
  Reply late = Reply::with(200, "late");
  late.delay = 500ms;
  service.set_replies("GET", "/late", {late});
  auto early = call(http::Method::get, service.base_url() + "/late", {}, {}, 50ms);
  EXPECT_FALSE(early);
  auto waited = call(http::Method::get, service.base_url() + "/late");
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(waited->body, "late");

  Reply silent;
  silent.mode = fakes::Mode::never_answer;
  service.set_replies("GET", "/silent", {silent});
  Reply stall = Reply::with(200, "0123456789");
  stall.mode = fakes::Mode::stall_body;
  service.set_replies("GET", "/stall", {stall});
  std::thread a([&] { (void)call(http::Method::get, service.base_url() + "/silent", {}, {}, 60s); });
  std::thread b([&] { (void)call(http::Method::get, service.base_url() + "/stall", {}, {}, 60s); });
  ASSERT_TRUE(service.wait_for_requests(4, 10s));
  // Returns although both exchanges are still held open; their clients then see the end.
  service.stop();
  a.join();
  b.join();
  EXPECT_FALSE(service.wait_for_requests(5, 0ms));
}

TEST(FakeService, ScriptAndRecordFormats) {
  auto script = fakes::parse_script(R"({"routes":[
    {"method":"GET","path":"/v1/agent/policy","replies":[
      {"status":302,"location":"/doc","hops":3},
      {"body":"x","headers":{"X-A":"1"},"delayMs":5,"mode":"stallBody","stallAfter":1}]},
    {"method":"POST","path":"/v1/events"}]})");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->routes.size(), 2u);
  const auto& replies = script->routes[0].replies;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 302);
  EXPECT_EQ(replies[0].location, "/doc");
  EXPECT_EQ(replies[0].hops, 3);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].headers, (fakes::HeaderList{{"X-A", "1"}}));
  EXPECT_EQ(replies[1].delay, 5ms);
  EXPECT_EQ(replies[1].mode, fakes::Mode::stall_body);
  EXPECT_EQ(replies[1].stall_after, 1u);
  EXPECT_TRUE(script->routes[1].replies.empty());

  for (const char* bad : {R"({"routes":[{"path":"/x"}]})", R"({"routes":[{"method":"GET","path":"/x",
                          "replies":[{"mode":"sometimes"}]}]})", R"({"routes":[{"method":"GET","path":"/x",
                          "replies":[{"status":-1}]}]})", R"([])", ""}) {
    EXPECT_FALSE(fakes::parse_script(bad)) << bad;
  }

  fakes::RecordedRequest request{"PUT", "/v1/trace/frame?protocolVersion=2", {{"Host", "x"}, {"X-B", "é"}},
                                 std::string("\xff\x00\xd8", 3)};
  auto line = fakes::record_line(request);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = fakes::parse_record_line(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, request);
}

// The program, as tests of whole programs start it: port on standard output, script from a file,
// every request in the record file, and gone once its standard input ends.
TEST(FakeService, ProgramServesTheScriptAndRecords) {
  testing::TempDir dir;
  testing::write_file(dir / "script.json",
                      R"({"routes":[{"method":"POST","path":"/v1/events","replies":[{"status":401}]}]})");
  auto bin = process::executable_dir();
  ASSERT_TRUE(bin) << bin.error();
  const std::string program = (*bin / "ordovane-fake-service").string();
  const std::string script = (dir / "script.json").string();
  const std::string record = (dir / "record.jsonl").string();

  process::ChildOptions options;
  options.error_pipe = false;
  auto child = process::Child::start(program, {"--script", script, "--record", record}, options);
  ASSERT_TRUE(child) << child.error().text;

  std::string port_line;
  char c = 0;
  while (::read(child->out().get(), &c, 1) == 1 && c != '\n') port_line += c;
  ASSERT_FALSE(port_line.empty());
  const std::string base = "http://127.0.0.1:" + port_line;

  auto scripted = call(http::Method::post, base + "/v1/events", R"({"events":[1]})",
                       {{"authorization", "Bearer t"}, {"Content-Type", "application/json"}});
  ASSERT_FALSE(scripted);
  EXPECT_EQ(scripted.error().status, 401);
  EXPECT_TRUE(call(http::Method::get, base + "/v1/agent/policy"));

  child->in().reset();
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(process::describe_status(child->status().value_or(-1)), "exit status: 0");

  auto records = fakes::read_record_file(record);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].method, "POST");
  EXPECT_EQ((*records)[0].target, "/v1/events");
  EXPECT_EQ((*records)[0].body, R"({"events":[1]})");
  EXPECT_EQ((*records)[0].header("Authorization"), "Bearer t");
  EXPECT_EQ((*records)[1].target, "/v1/agent/policy");

  // A bad script is refused with a text and exit status 2.
  testing::write_file(dir / "bad.json", R"({"routes":[{"path":"/x"}]})");
  auto refused = process::run(program, {"--script", (dir / "bad.json").string()});
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->exit_code(), 2);
  EXPECT_NE(refused->err.find("missing field `method`"), std::string::npos) << refused->err;
}

TEST(FakeService, HeldExchangesAnswerOnceReleasedOldestFirst) {
  FakeService service;
  Reply held = Reply::with(200, R"({"status":"registered"})");
  held.mode = fakes::Mode::hold;
  service.set_replies("POST", "/v1/trace/session", {held});
  const std::string url = service.base_url() + "/v1/trace/session?protocolVersion=2";
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (call(http::Method::post, url, "{}")) answered.fetch_add(1);
    });
  }
  ASSERT_TRUE(service.wait_for_held(3, 10s));
  EXPECT_EQ(answered.load(), 0);
  service.release(1);
  ASSERT_TRUE(service.wait_for_requests(3, 10s));
  EXPECT_TRUE(testing::eventually([&] { return service.held() == 2; }))
      << "the two exchanges after the released one are not held";
  service.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(service.held(), 0u);
  // Released for good: a later held exchange answers at once.
  EXPECT_TRUE(call(http::Method::post, url, "{}"));
}

TEST(FakeService, DisownedEpisodesAndTheFrameMetadataHeader) {
  FakeService service;
  service.disown_episode("ep-foreign");
  const std::string url = service.base_url() + "/v1/trace/migration";
  auto foreign = call(http::Method::post, url, R"({"sessionId":"ep-foreign"})");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().status, 404);
  EXPECT_EQ(answer_json(call(http::Method::post, url, R"({"sessionId":"ep-own"})"))["owned"], true);

  auto with_header = [](std::string value) {
    fakes::RecordedRequest r;
    r.headers = {{"X-Ordovane-Frame-Metadata", std::move(value)}};
    return r;
  };
  EXPECT_EQ(fakes::frame_metadata(with_header("eyJhIjoxfQ==")).value(), json::Value({{"a", 1}}));
  for (const char* bad : {"eyJhIjoxfQ", "eyJh\nIjoxfQ==", "eyJh IjoxfQ==", "eyJhIjoxfQ=a", "eyJhIjox-Q=="}) {
    EXPECT_FALSE(fakes::frame_metadata_text(with_header(bad))) << bad;
  }
  EXPECT_FALSE(fakes::frame_metadata_text(fakes::RecordedRequest{}));
}

}  // namespace
}  // namespace ordovane
