#include "common/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace ordovane::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return ascii_iequal(h.name, name); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One address taken apart by libcurl's own parser, so what is checked is what libcurl connects to.
struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  std::string port;
};

Result<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, flags);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string out(value);
  curl_free(value);
  return out;
}

Result<Url> read_url(CURLU* u) {
  Url url;
  // The scheme first: an address of another scheme (one without a host, say) is refused for it.
  auto scheme = url_part(u, CURLUPART_SCHEME);
  if (scheme && *scheme != "http" && *scheme != "https") {
    return fail(fmt::format("unsupported scheme `{}` (only http and https)", *scheme));
  }
  auto text = url_part(u, CURLUPART_URL);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (auto* part : {&scheme, &text, &host, &port}) {
    if (!*part) return fail(fmt::format("invalid address: {}", part->error()));
  }
  url.text = std::move(*text);
  url.scheme = std::move(*scheme);
  url.host = std::move(*host);
  url.port = std::move(*port);
  return url;
}

UrlHandle new_url_handle() { return UrlHandle(curl_url()); }

// libcurl reads an address up to its first NUL byte, which would make it another address than
// the one given.
constexpr std::string_view kNul("\0", 1);

Result<Url> parse_url(std::string_view text) {
  if (text.find(kNul) != std::string_view::npos) return fail("invalid address: it holds a NUL byte");
  UrlHandle u = new_url_handle();
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0);
  if (rc != CURLUE_OK) return fail(fmt::format("invalid address: {}", curl_url_strerror(rc)));
  return read_url(u.get());
}

bool same_host_and_port(const Url& a, const Url& b) { return ascii_iequal(a.host, b.host) && a.port == b.port; }

// The ports are libcurl's with the scheme's default filled in, so "http://h" and "http://h:80" are
// one origin.
bool same_origin(const Url& a, const Url& b) { return ascii_iequal(a.scheme, b.scheme) && same_host_and_port(a, b); }

std::string origin_text(const Url& url) { return fmt::format("{}://{}:{}", url.scheme, url.host, url.port); }

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange saw of the answer.
struct Exchange {
  bool status_only = false;
  AnswerHead head;
  bool stopped = false;       // we ended the transfer on purpose after the headers
  size_t max_body = 0;
  bool over_limit = false;    // we ended the transfer because the body grew past `max_body`
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!read_header_line(ex->head, std::string_view(data, n))) return n;
  // An answer without a status of its own is nobody's answer.
  if (ex->head.status == 0) {
    ex->stopped = true;
    return 0;
  }
  const bool redirect = is_redirect_status(ex->head.status) && ex->head.location;
  if (redirect || ex->head.status >= 400 || ex->status_only) {
    ex->stopped = true;
    return 0;  // makes libcurl end the transfer here, before any body byte is waited for
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n > ex->max_body - ex->body.size()) {
    ex->over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

Error make_error(Error::Kind kind, const std::string& url, std::string message, int status = 0) {
  return Error{kind, status, url, std::move(message)};
}

struct HopResult {
  CURLcode code = CURLE_OK;
  std::string detail;  // libcurl's description when `code` is not OK
  Exchange exchange;
};

// One request-answer exchange with its own handle and connection.
Outcome<HopResult> exchange(const Request& request, const std::string& url, const std::vector<Header>& headers,
                            milliseconds remaining) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(make_error(Error::Kind::request, url, fmt::format("{}: out of memory", url)));
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool listed = true;
  for (const auto& h : headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    listed = listed && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl would otherwise wait for an interim answer before sending larger bodies, and label a
  // body without a type as a form.
  if (!has_header(headers, "expect")) listed = listed && add("Expect:");
  if (request.method != Method::get && !has_header(headers, "content-type")) listed = listed && add("Content-Type:");
  if (!listed) return std::unexpected(make_error(Error::Kind::request, url, fmt::format("{}: out of memory", url)));

  HopResult result;
  result.exchange.status_only = request.status_only;
  result.exchange.max_body = request.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const long total_ms = std::max<long>(1, static_cast<long>(remaining.count()));
  long connect_ms = total_ms;
  if (request.connect_timeout) connect_ms = std::clamp<long>(static_cast<long>(request.connect_timeout->count()), 1, total_ms);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Redirects are followed by `perform`, which checks every hop itself.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT must never be taken for the service's status line.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result.exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.exchange);
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case Method::put:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      [[fallthrough]];
    case Method::post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }

  result.code = curl_easy_perform(c);
  if (result.code != CURLE_OK) result.detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result.code);
  return result;
}

}  // namespace

bool read_header_line(AnswerHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    head.status = 0;
    head.location.reset();
    // Three digits, never a sign, a shorter number or a leading zero: what follows them is
    // libcurl's to judge, which has read the line before us.
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() - space > 3) {
      const std::string_view code = line.substr(space + 1, 3);
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (code[0] >= '1' && code[0] <= '9' && digit(code[1]) && digit(code[2])) {
        head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return false;
  }
  if (line.empty()) {
    if (head.status >= 100 && head.status < 200) return false;  // interim answer; the real one follows
    head.complete = true;
    return true;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "location")) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty()) head.location = std::string(value);
  }
  return false;
}

Result<void> global_init() {
  // A function-local static is initialised exactly once, even when threads race to it.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(fmt::format("HTTP client set-up failed: {}", curl_easy_strerror(code)));
  return {};
}

Result<void> check_header(const Header& header) {
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) {
    return fail(fmt::format("header name `{}` refused: not an HTTP token", header.name));
  }
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(fmt::format("header `{}` refused: its value holds CR, LF or NUL", header.name));
  }
  return {};
}

Result<RedirectHop> plan_redirect(std::string_view current, std::string_view location, std::string_view origin,
                                  RedirectScope scope) {
  auto from = parse_url(current);
  if (!from) return fail(from.error());
  auto first = parse_url(origin);
  if (!first) return fail(first.error());
  if (location.find(kNul) != std::string_view::npos) return fail("redirect to an invalid address: it holds a NUL byte");

  UrlHandle u = new_url_handle();
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, from->text.c_str(), 0);
  // Setting a second address on a handle that holds one resolves it as a reference to the first.
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0);
  if (rc != CURLUE_OK) return fail(fmt::format("redirect to an invalid address: {}", curl_url_strerror(rc)));
  auto to = read_url(u.get());
  if (!to) return fail(fmt::format("redirect refused: {}", to.error()));
  if (from->scheme == "https" && to->scheme == "http") {
    return fail(fmt::format("redirect from https to http refused ({})", to->text));
  }
  if (scope == RedirectScope::same_origin) {
    if (!same_origin(*to, *first)) {
      return fail(fmt::format("redirect to another origin refused (from {} to {})", origin_text(*first), to->text));
    }
    return RedirectHop{to->text, true};
  }
  return RedirectHop{to->text, same_host_and_port(*to, *first)};
}

Outcome<Response> perform(const Request& request) {
  auto refuse = [&](std::string message) {
    return std::unexpected(make_error(Error::Kind::request, request.url, fmt::format("{}: {}", request.url, message)));
  };
  if (auto init = global_init(); !init) return refuse(init.error());
  for (const auto& h : request.headers) {
    if (auto ok = check_header(h); !ok) return refuse(ok.error());
  }
  if (request.timeout <= milliseconds::zero()) return refuse("no time-out given");
  auto origin = parse_url(request.url);
  if (!origin) return refuse(origin.error());

  const auto start = Clock::now();
  const auto deadline = start + request.timeout;
  std::string url = origin->text;
  std::vector<Header> headers = request.headers;

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= milliseconds::zero()) {
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      Error error = make_error(Error::Kind::request, url,
                               fmt::format("{}: operation timed out after {} milliseconds", url, elapsed.count()));
      error.timed_out = true;
      return std::unexpected(std::move(error));
    }
    auto hop = exchange(request, url, headers, remaining);
    if (!hop) return std::unexpected(hop.error());
    Exchange& ex = hop->exchange;

    if (!ex.stopped) {
      if (ex.over_limit) {
        Error error = make_error(Error::Kind::body, url,
                                 fmt::format("{}: answer body over its limit of {}", url, text::byte_size(request.max_body)),
                                 ex.head.status);
        error.over_limit = true;
        return std::unexpected(std::move(error));
      }
      if (hop->code != CURLE_OK) {
        const auto kind = ex.head.complete ? Error::Kind::body : Error::Kind::request;
        Error error = make_error(kind, url, fmt::format("{}: {}", url, hop->detail), ex.head.status);
        error.timed_out = hop->code == CURLE_OPERATION_TIMEDOUT;
        return std::unexpected(std::move(error));
      }
      if (!ex.head.complete) {
        return std::unexpected(make_error(Error::Kind::request, url, fmt::format("{}: no answer", url)));
      }
      return Response{ex.head.status, url, std::move(ex.body)};
    }

    if (ex.head.status == 0) {
      return std::unexpected(make_error(Error::Kind::request, url, fmt::format("{}: the answer has no status", url)));
    }
    if (ex.head.status >= 400) {
      Error error =
          make_error(Error::Kind::status, url, fmt::format("{}: HTTP status {}", url, ex.head.status), ex.head.status);
      error.authorization_sent = has_header(headers, "authorization");
      return std::unexpected(std::move(error));
    }
    if (!(is_redirect_status(ex.head.status) && ex.head.location)) return Response{ex.head.status, url, {}};

    if (redirects >= request.max_redirects) {
      return std::unexpected(make_error(Error::Kind::request, url,
                                        fmt::format("{}: too many redirects (more than {})", url, request.max_redirects)));
    }
    auto next = plan_redirect(url, *ex.head.location, origin->text, request.redirect_scope);
    if (!next) {
      Error error = make_error(Error::Kind::request, url, fmt::format("{}: {}", url, next.error()));
      // Told apart from a broken or downgrading address: the answer tried to send the request on to
      // another host, which callers report as such.
      error.left_origin = request.redirect_scope == RedirectScope::same_origin &&
                          plan_redirect(url, *ex.head.location, origin->text, RedirectScope::any_origin).has_value();
      return std::unexpected(std::move(error));
    }
    if (!next->keeps_authorization) {
      std::erase_if(headers, [](const Header& h) { return ascii_iequal(h.name, "authorization"); });
    }
    url = std::move(next->url);
  }
}

}  // namespace ordovane::http
