#include "common/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/sync.h"
#include "fakes/fake_service.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Mode;
using fakes::Reply;

http::Request request(http::Method method, std::string url, std::string body = {}) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = 10s;
  return r;
}

TEST(Http, SendsMethodHeadersAndBodyBytesAsGiven) {
  FakeService service;
  service.set_replies("PUT", "/put", {Reply::with(201, "stored")});
  service.set_replies("POST", "/post", {Reply::with(200, "posted")});
  service.set_replies("GET", "/get", {Reply::with(200, std::string("a\0b", 3))});

  // Binary bytes, and more than libcurl's threshold for asking "Expect: 100-continue".
  std::string bytes(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto put = request(http::Method::put, service.base_url() + "/put?x=1&y=%2F", bytes);
  put.headers = {{"Content-Type", "image/jpeg"}, {"x-ordovane-frame-metadata", "e30="}};
  auto put_answer = http::perform(put);
  ASSERT_TRUE(put_answer) << put_answer.error().message;
  EXPECT_EQ(put_answer->status, 201);
  EXPECT_EQ(put_answer->body, "stored");
  EXPECT_EQ(put_answer->url, service.base_url() + "/put?x=1&y=%2F");

  auto post = http::perform(request(http::Method::post, service.base_url() + "/post", ""));
  ASSERT_TRUE(post) << post.error().message;
  auto get = http::perform(request(http::Method::get, service.base_url() + "/get"));
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->body, std::string("a\0b", 3));

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/put?x=1&y=%2F");
  EXPECT_EQ(seen[0].body, bytes);
  EXPECT_EQ(seen[0].header("content-type"), "image/jpeg");
  EXPECT_EQ(seen[0].header("x-ordovane-frame-metadata"), "e30=");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);

  // A POST without a type of its own is not labelled as a form; a GET carries no type at all.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[2].body, "");
}

TEST(Http, StatusOf400OrMoreIsAFailureCarryingIt) {
  FakeService service;
  const int statuses[] = {400, 401, 403, 404, 500, 503};
  for (int status : statuses) {
    service.set_replies("GET", "/s", {Reply::with(status, "{\"error\":true}")});
    auto r = http::perform(request(http::Method::get, service.base_url() + "/s"));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().kind, http::Error::Kind::status);
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().url, service.base_url() + "/s");
  }
  // Other answers below 400 are answers, their bodies read.
  for (int status : {200, 204, 300, 304}) {
    service.set_replies("GET", "/s", {Reply::with(status, "")});
    auto r = http::perform(request(http::Method::get, service.base_url() + "/s"));
    ASSERT_TRUE(r) << status << ": " << r.error().message;
    EXPECT_EQ(r->status, status);
  }
}

TEST(Http, StatusOnlyDoesNotWaitForTheBody) {
  FakeService service;
  Reply stall = Reply::with(200, R"({"version":1,"more":"never sent"})");
  stall.mode = Mode::stall_body;
  stall.stall_after = 5;
  service.set_replies("POST", "/stall", {stall});
  Reply failed_stall = stall;
  failed_stall.status = 500;
  service.set_replies("POST", "/stall500", {failed_stall});

  auto req = request(http::Method::post, service.base_url() + "/stall", "{}");
  // Long enough for a loaded machine under a sanitizer; only the stalled read waits it out.
  req.timeout = 3s;
  req.status_only = true;
  auto quick = http::perform(req);
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "");

  // Reading the body runs into the time-out after the headers: a body failure.
  req.status_only = false;
  auto slow = http::perform(req);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, http::Error::Kind::body);
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;

  // An error status is known from the status line, whether or not the body is wanted.
  req.url = service.base_url() + "/stall500";
  auto failed = http::perform(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, http::Error::Kind::status);
  EXPECT_EQ(failed.error().status, 500);
}

// The limit of a request, and the cap every request to the organisation's service gets.
TEST(Http, BodyOverItsLimitEndsTheTransfer) {
  struct Case {
    size_t limit;
    const char* text;  // how the failure names the limit
  };
  for (const Case c : {Case{1000, "1000 bytes"}, Case{sync::kMaxAnswerBody, "1 MiB"}}) {
    SCOPED_TRACE(c.text);
    FakeService service;
    service.set_replies("GET", "/fits", {Reply::with(200, std::string(c.limit, 'a'))});
    service.set_replies("GET", "/long", {Reply::with(200, std::string(c.limit + 1, 'a'))});
    // Sends more than the limit, then holds the connection open: only ending at the limit returns
    // before the time-out.
    Reply stall = Reply::with(200, std::string(2 * c.limit + 100000, 'a'));
    stall.mode = Mode::stall_body;
    stall.stall_after = c.limit + 5000;
    service.set_replies("GET", "/stall", {stall});

    auto req = request(http::Method::get, service.base_url() + "/fits");
    req.max_body = c.limit;
    req.timeout = 60s;
    auto fits = http::perform(req);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body.size(), c.limit);

    for (const std::string path : {"/long", "/stall"}) {
      req.url = service.base_url() + path;
      auto r = http::perform(req);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().kind, http::Error::Kind::body) << path;
      EXPECT_TRUE(r.error().over_limit) << path;
      EXPECT_FALSE(r.error().timed_out) << path;
      EXPECT_EQ(r.error().status, 200);
      EXPECT_EQ(r.error().message, req.url + ": answer body over its limit of " + c.text);
    }
  }
  EXPECT_EQ(http::Request{}.max_body, size_t{64} << 20);
}

TEST(Http, NoAnswerOrNoServerIsARequestFailure) {
  FakeService service;
  Reply silent;
  silent.mode = Mode::never_answer;
  service.set_replies("POST", "/silent", {silent});
  auto req = request(http::Method::post, service.base_url() + "/silent", "{}");
  req.timeout = 3s;
  req.status_only = true;
  auto r = http::perform(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Error::Kind::request);
  EXPECT_EQ(r.error().message.find(service.base_url() + "/silent: "), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(service.requests().size(), 1u);

  const std::string gone = service.base_url() + "/v1/events";
  service.stop();
  auto refused = http::perform(request(http::Method::get, gone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::Error::Kind::request);
  EXPECT_EQ(refused.error().message.find(gone + ": "), 0u) << refused.error().message;
}

TEST(Http, RefusesUnsafeHeadersAndOtherSchemesBeforeSending) {
  FakeService service;
  for (const char* value : {"Bearer a\r\nX-Injected: 1", "Bearer a\nb", "Bearer a\rb"}) {
    auto req = request(http::Method::post, service.base_url() + "/v1/events", "{}");
    req.headers = {{"authorization", value}};
    auto r = http::perform(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Error::Kind::request);
    EXPECT_NE(r.error().message.find("header `authorization` refused"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos) << "the value must not be repeated";
  }
  auto nul = request(http::Method::get, service.base_url() + "/");
  nul.headers = {{"authorization", std::string("Bearer a\0b", 10)}};
  EXPECT_FALSE(http::perform(nul));
  auto bad_name = request(http::Method::get, service.base_url() + "/");
  bad_name.headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(http::perform(bad_name));

  for (const std::string& url : {std::string("ftp://127.0.0.1:") + std::to_string(service.port()) + "/x",
                                std::string("file:///etc/hostname"), std::string("127.0.0.1/no-scheme"),
                                std::string("http://127.0.0.1:") + std::to_string(service.port()) + "/a b",
                                // Not the address before the NUL byte either.
                                service.base_url() + std::string("/v1/events\0/elsewhere", 21)}) {
    auto r = http::perform(request(http::Method::get, url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, http::Error::Kind::request);
  }
  auto no_timeout = request(http::Method::get, service.base_url() + "/");
  no_timeout.timeout = 0ms;
  EXPECT_FALSE(http::perform(no_timeout));
  EXPECT_TRUE(service.requests().empty());
}

TEST(Http, FollowsAtMostTheGivenNumberOfRedirects) {
  FakeService service;
  service.set_replies("GET", "/five", {Reply::redirect("/end", 302, 5)});
  service.set_replies("GET", "/six", {Reply::redirect("/end", 302, 6)});
  service.set_replies("GET", "/end", {Reply::with(200, "end")});

  auto five = http::perform(request(http::Method::get, service.base_url() + "/five"));
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "end");
  EXPECT_EQ(five->url, service.base_url() + "/end");
  EXPECT_EQ(service.requests().size(), 6u);

  auto six = http::perform(request(http::Method::get, service.base_url() + "/six"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, http::Error::Kind::request);
  EXPECT_NE(six.error().message.find("too many redirects"), std::string::npos) << six.error().message;
  EXPECT_FALSE(six.error().left_origin);
  // Six redirect answers seen, the end never asked for.
  EXPECT_EQ(service.requests().size(), 12u);
  EXPECT_EQ(service.requests().back().target, "/six?hop=5");

  auto none = request(http::Method::get, service.base_url() + "/five");
  none.max_redirects = 0;
  EXPECT_FALSE(http::perform(none));
}

TEST(Http, RedirectsKeepMethodAndBody) {
  FakeService service;
  service.set_replies("POST", "/v1/events", {Reply::with(200)});
  for (int status : {301, 302, 303, 307, 308}) {
    service.set_replies("POST", "/moved", {Reply::redirect("/v1/events", status)});
    auto req = request(http::Method::post, service.base_url() + "/moved", R"({"events":[]})");
    req.headers = {{"Content-Type", "application/json"}};
    req.status_only = true;
    auto r = http::perform(req);
    ASSERT_TRUE(r) << status << ": " << r.error().message;
    auto last = service.requests().back();
    EXPECT_EQ(last.method, "POST") << status;
    EXPECT_EQ(last.target, "/v1/events") << status;
    EXPECT_EQ(last.body, R"({"events":[]})") << status;
    EXPECT_EQ(last.header("content-type"), "application/json") << status;
  }
}

// A request to the service stays in the origin of its first address: another scheme, host or port
// is refused before anything is sent there. The update host's requests opt in to follow elsewhere.
TEST(Http, RedirectsStayInTheFirstOriginUnlessTheRequestOptsIn) {
  FakeService first;
  FakeService other_port;
  // Differs from the first in its host alone.
  FakeService other_host({}, {.address = "127.0.0.2", .port = first.port()});
  for (FakeService* fake : {&first, &other_port, &other_host}) fake->set_replies("POST", "/end", {Reply::with(200, "end")});
  const std::string same = first.base_url() + "/end";
  const std::string port = other_port.base_url() + "/end";
  const std::string host = other_host.base_url() + "/end";
  const std::string scheme = fmt::format("https://127.0.0.1:{}/end", first.port());
  const std::string from = fmt::format("from http://127.0.0.1:{}", first.port());

  struct Case {
    const char* name;
    std::string location;
    int hops;
    http::RedirectScope scope;
    FakeService* reached;  // the fake that answers; nullptr: refused
    bool authorization;    // the end was sent the token
  };
  const auto same_origin = http::RedirectScope::same_origin;
  const auto any_origin = http::RedirectScope::any_origin;
  const std::vector<Case> cases = {
      {"same origin, relative", "/end", 1, same_origin, &first, true},
      {"same origin, five in a row, absolute", same, 5, same_origin, &first, true},
      {"another port", port, 1, same_origin, nullptr, false},
      {"another host", host, 1, same_origin, nullptr, false},
      {"another host without a scheme", fmt::format("//127.0.0.2:{}/end", first.port()), 1, same_origin, nullptr, false},
      {"another scheme", scheme, 1, same_origin, nullptr, false},
      {"another host after four in the origin", host, 5, same_origin, nullptr, false},
      {"opted in: another port", port, 1, any_origin, &other_port, false},
      {"opted in: another host", host, 1, any_origin, &other_host, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.set_replies("POST", "/moved", {Reply::redirect(c.location, 307, c.hops)});
    const size_t seen_first = first.requests().size();
    const size_t seen_elsewhere = other_port.requests().size() + other_host.requests().size();
    auto req = request(http::Method::post, first.base_url() + "/moved", "the body");
    req.headers = {{"Authorization", "Bearer secret"}};
    req.redirect_scope = c.scope;
    auto r = http::perform(req);

    if (c.reached == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, http::Error::Kind::request);
      EXPECT_TRUE(r.error().left_origin);
      const std::string refused = c.location.starts_with("//") ? "http:" + c.location : c.location;
      const std::string last_hop = first.base_url() + (c.hops > 1 ? fmt::format("/moved?hop={}", c.hops - 1) : "/moved");
      EXPECT_EQ(r.error().message,
                fmt::format("{}: redirect to another origin refused ({} to {})", last_hop, from, refused));
      EXPECT_EQ(first.requests().size(), seen_first + static_cast<size_t>(c.hops)) << "only the redirects";
      EXPECT_EQ(other_port.requests().size() + other_host.requests().size(), seen_elsewhere) << "nothing elsewhere";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "end");
    const auto end = c.reached->requests().back();
    EXPECT_EQ(end.target, "/end");
    EXPECT_EQ(end.body, "the body");
    EXPECT_EQ(end.header("authorization"), c.authorization ? std::optional<std::string>("Bearer secret") : std::nullopt);
  }
  EXPECT_EQ(http::Request{}.redirect_scope, http::RedirectScope::same_origin);
}

TEST(Http, OptedInAuthorizationStaysWithTheFirstHostAndPort) {
  FakeService first;
  FakeService other;
  first.set_replies("GET", "/same", {Reply::redirect("/end")});
  first.set_replies("GET", "/away", {Reply::redirect(other.base_url() + "/back")});
  other.set_replies("GET", "/back", {Reply::redirect(first.base_url() + "/end")});
  first.set_replies("GET", "/end", {Reply::with(200)});

  auto with_token = [](std::string url) {
    auto req = request(http::Method::get, std::move(url));
    req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
    req.redirect_scope = http::RedirectScope::any_origin;
    return req;
  };
  ASSERT_TRUE(http::perform(with_token(first.base_url() + "/same")));
  EXPECT_EQ(first.requests().back().header("authorization"), "Bearer secret");

  ASSERT_TRUE(http::perform(with_token(first.base_url() + "/away")));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other.requests()[0].header("x-other"), "kept");
  // Once it has left, coming back to the first port does not bring the header back.
  EXPECT_EQ(first.requests().back().target, "/end");
  EXPECT_EQ(first.requests().back().header("authorization"), std::nullopt);
}

// A refusal means something only from a host that was shown the credential.
TEST(Http, AFailureSaysWhetherItsExchangeCarriedTheAuthorization) {
  FakeService first;
  FakeService other;
  first.set_replies("GET", "/refused", {Reply::with(401)});
  first.set_replies("GET", "/here", {Reply::redirect("/refused")});
  first.set_replies("GET", "/away", {Reply::redirect(other.base_url() + "/refused")});
  other.set_replies("GET", "/refused", {Reply::with(401)});
  struct Case {
    std::string url;
    bool with_token;
    http::RedirectScope scope;
    bool sent;
  };
  const auto same_origin = http::RedirectScope::same_origin;
  for (const auto& c : std::vector<Case>{{first.base_url() + "/refused", true, same_origin, true},
                                         {first.base_url() + "/refused", false, same_origin, false},
                                         {first.base_url() + "/here", true, same_origin, true},
                                         {first.base_url() + "/away", true, http::RedirectScope::any_origin, false}}) {
    auto req = request(http::Method::get, c.url);
    if (c.with_token) req.headers = {{"Authorization", "Bearer secret"}};
    req.redirect_scope = c.scope;
    auto answer = http::perform(req);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().status, 401) << c.url;
    EXPECT_EQ(answer.error().authorization_sent, c.sent) << c.url << " with token " << c.with_token;
  }
}

TEST(Http, PlansRedirects) {
  struct Case {
    const char* current;
    const char* location;
    const char* origin;
    http::RedirectScope scope;
    const char* url;  // nullptr: refused
    bool keeps_authorization;
  };
  const auto same = http::RedirectScope::same_origin;
  const auto any = http::RedirectScope::any_origin;
  const Case cases[] = {
      {"https://api.example.com/v1/a", "/v1/b", "https://api.example.com/v1/a", same, "https://api.example.com/v1/b", true},
      {"https://api.example.com/v1/a", "b?x=1", "https://api.example.com/v1/a", same, "https://api.example.com/v1/b?x=1", true},
      // The host without regard to case, the default port as if written.
      {"https://api.example.com/a", "https://API.Example.com:443/b", "https://api.example.com/a", same, "https://API.Example.com:443/b", true},
      {"http://api.example.com/a", "http://api.example.com:80/b", "http://api.example.com/a", same, "http://api.example.com:80/b", true},
      {"http://api.example.com:80/a", "http://api.example.com/b", "http://api.example.com:80/a", same, "http://api.example.com/b", true},
      // Another origin: port, host, scheme.
      {"https://api.example.com/a", "https://api.example.com:8443/b", "https://api.example.com/a", same, nullptr, false},
      {"https://api.example.com/a", "//cdn.example.com/b", "https://api.example.com/a", same, nullptr, false},
      {"https://api.example.com/a", "https://api.example.com.evil.test/b", "https://api.example.com/a", same, nullptr, false},
      {"http://api.example.com/a", "https://api.example.com/b", "http://api.example.com/a", same, nullptr, false},
      {"http://api.example.com:8080/a", "https://api.example.com:8080/b", "http://api.example.com:8080/a", same, nullptr, false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.2:8080/a", "http://127.0.0.1:8080/a", same, nullptr, false},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", "http://127.0.0.1:8080/a", same, nullptr, false},
      // Opted in: anywhere, the token only to the first host and port.
      {"https://api.example.com/a", "https://API.Example.com:443/b", "https://api.example.com/a", any, "https://API.Example.com:443/b", true},
      {"https://api.example.com/a", "https://api.example.com:8443/b", "https://api.example.com/a", any, "https://api.example.com:8443/b", false},
      {"https://api.example.com/a", "//cdn.example.com/b", "https://api.example.com/a", any, "https://cdn.example.com/b", false},
      {"https://cdn.example.com/b", "https://api.example.com/c", "https://api.example.com/a", any, "https://api.example.com/c", true},
      {"http://api.example.com/a", "https://api.example.com/b", "http://api.example.com/a", any, "https://api.example.com/b", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", "http://127.0.0.1:8080/a", any, "http://127.0.0.1:8081/a", false},
      // Refused whatever the scope.
      {"https://api.example.com/a", "http://api.example.com/b", "https://api.example.com/a", any, nullptr, false},
      {"http://api.example.com/a", "ftp://api.example.com/b", "http://api.example.com/a", any, nullptr, false},
      {"http://api.example.com/a", "file:///etc/passwd", "http://api.example.com/a", any, nullptr, false},
      {"http://api.example.com/a", "http://api.example.com/\r\nX: 1", "http://api.example.com/a", any, nullptr, false},
  };
  for (const auto& c : cases) {
    auto hop = http::plan_redirect(c.current, c.location, c.origin, c.scope);
    if (c.url == nullptr) {
      EXPECT_FALSE(hop) << c.location << " gave " << (hop ? hop->url : "");
      continue;
    }
    ASSERT_TRUE(hop) << c.location << ": " << hop.error();
    EXPECT_EQ(hop->url, c.url) << c.location;
    EXPECT_EQ(hop->keeps_authorization, c.keeps_authorization) << c.location;
  }
  // A Location that holds a NUL byte is no address, not even the part before it.
  for (auto scope : {same, any}) {
    auto hop = http::plan_redirect("https://api.example.com/a", std::string("/b\0//evil.test/", 15),
                                   "https://api.example.com/a", scope);
    EXPECT_EQ(hop.error(), "redirect to an invalid address: it holds a NUL byte");
  }
  // An address of another scheme is refused for its scheme, whatever else it lacks.
  EXPECT_EQ(http::plan_redirect("file:///api.example.com/a", "/b", "https://api.example.com/a", any).error(),
            "unsupported scheme `file` (only http and https)");
  EXPECT_EQ(http::plan_redirect("https://api.example.com/a", "file:///etc/passwd", "https://api.example.com/a", any).error(),
            "redirect refused: unsupported scheme `file` (only http and https)");
  // What a refusal to leave the origin says: the origin as scheme://host:port, and where it led.
  EXPECT_EQ(http::plan_redirect("https://api.example.com/a", "https://cdn.example.com/b", "https://api.example.com/a",
                                same)
                .error(),
            "redirect to another origin refused (from https://api.example.com:443 to https://cdn.example.com/b)");
  EXPECT_EQ(http::plan_redirect("https://api.example.com/a", "http://api.example.com/b", "https://api.example.com/a",
                                same)
                .error(),
            "redirect from https to http refused (http://api.example.com/b)");
}

// The head as libcurl hands it over, one line at a time: what the client takes for the status
// and the Location of the final answer.
TEST(Http, ReadsTheFinalAnswersHead) {
  struct Case {
    std::string head;
    int status;
    std::optional<std::string> location;
    bool complete;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, std::nullopt, true},
      {"HTTP/2 302 \r\nlocation:\t /next?a=1 \t\r\n\r\n", 302, "/next?a=1", true},
      {"HTTP/1.1 404\n\n", 404, std::nullopt, true},
      // Interim answers go by; the final one's status and Location count, not an earlier one's.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n\r\n", 201, std::nullopt, true},
      {"HTTP/1.1 103 Early Hints\r\nLocation: /early\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, std::nullopt,
       true},
      {"HTTP/1.1 100 Continue\r\n\r\n", 100, std::nullopt, false},
      {"HTTP/1.1 301 Moved\r\nLocation: /a\r\nLOCATION: /b\r\nLocation:  \r\n\r\n", 301, "/b", true},
      // A status is three digits: no sign, no shorter number, no leading zero.
      {"HTTP/1.1 42 Odd\r\n\r\n", 0, std::nullopt, true},
      {"HTTP/1.1 -12 Odd\r\n\r\n", 0, std::nullopt, true},
      {"HTTP/1.1 +200 Odd\r\n\r\n", 0, std::nullopt, true},
      {"HTTP/1.1 099 Odd\r\n\r\n", 0, std::nullopt, true},
      {"HTTP/1.1 20\r\n\r\n", 0, std::nullopt, true},
      {"HTTP/1.1\r\n\r\n", 0, std::nullopt, true},
      {"Location: /x\r\n\r\n", 0, "/x", true},
  };
  for (const auto& c : cases) {
    http::AnswerHead head;
    std::string_view rest = c.head;
    bool ended = false;
    while (!rest.empty() && !ended) {
      const size_t end = rest.find('\n');
      ended = http::read_header_line(head, rest.substr(0, end + 1));
      rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(head.status, c.status) << c.head;
    EXPECT_EQ(head.location, c.location) << c.head;
    EXPECT_EQ(head.complete, c.complete) << c.head;
    EXPECT_EQ(ended, c.complete) << c.head;
  }
}

TEST(Http, GlobalInitIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (http::global_init()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_TRUE(http::global_init());
}

}  // namespace
}  // namespace ordovane
