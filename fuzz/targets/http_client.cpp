// The HTTP client's own reading of what a server sends: the header lines of an answer (status
// line, "Location") and the planning of a redirect. The first byte chooses: even, the rest is a
// head as libcurl hands it over, line by line; odd, the rest is "current\nlocation\norigin" (the
// origin is the current address when left out) planned with the same-origin scope, or, with the
// byte's second bit set, with any origin.
//
// A head gives a status of the three digits after its latest status line's first space, or 0;
// it is never an interim one once the head is complete; a Location is the latest answer's, without surrounding
// blanks. A planned hop is an http or https address of nothing but visible characters, never from
// https to http, and in the first address's origin (scheme, host, port as libcurl reads them)
// under the same-origin scope; a refusal is one of the planner's texts.
#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/http.h"
#include "fuzz.h"

using namespace ordovane;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

void head(std::string_view block) {
  http::AnswerHead h;
  // The lines since the latest status line, where the Location must have come from.
  std::string since_status;
  std::string_view status_line;
  while (!block.empty()) {
    const size_t end = block.find('\n');
    const std::string_view line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
    block.remove_prefix(line.size());
    if (line.starts_with("HTTP/")) {
      status_line = trimmed(line);
      since_status.clear();
    } else {
      since_status += line;
    }
    const bool done = http::read_header_line(h, line);
    FUZZ_CHECK(done == (trimmed(line).empty() && h.complete));
    FUZZ_CHECK(h.status == 0 || (h.status >= 100 && h.status <= 999));
    // The three digits after the first space.
    if (h.status != 0) FUZZ_CHECK(status_line.substr(status_line.find(' ') + 1).starts_with(std::to_string(h.status)));
    if (h.location) {
      const std::string& l = *h.location;
      FUZZ_CHECK(!l.empty() && l.front() != ' ' && l.front() != '\t' && l.back() != ' ' && l.back() != '\t');
      // A stray CR inside stays in; the planner refuses an address holding one.
      FUZZ_CHECK(l.find('\n') == std::string::npos);
      if (l.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
        FUZZ_CHECK(!http::plan_redirect("https://api.example.com/a", l, "https://api.example.com/a",
                                        http::RedirectScope::any_origin)
                        .has_value());
      }
      FUZZ_CHECK(since_status.find(l) != std::string::npos);
    }
    if (done) {
      FUZZ_CHECK(!(h.status >= 100 && h.status < 200));
      return;
    }
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Parts {
  std::string scheme;
  std::string host;
  std::string port;
};

// The address as libcurl reads it, which is what it would connect to.
std::optional<Parts> parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  FUZZ_CHECK(u != nullptr);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Parts out;
  const std::array<std::pair<CURLUPart, std::string*>, 3> wanted = {
      {{CURLUPART_SCHEME, &out.scheme}, {CURLUPART_HOST, &out.host}, {CURLUPART_PORT, &out.port}}};
  for (const auto& [part, into] : wanted) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
      return std::nullopt;
    }
    *into = value;
    curl_free(value);
  }
  return out;
}

bool planner_text(const std::string& error) {
  for (std::string_view start :
       {"invalid address: ", "unsupported scheme `", "redirect to an invalid address: ", "redirect refused: ",
        "redirect from https to http refused (", "redirect to another origin refused (from "}) {
    if (error.starts_with(start) && error.size() > start.size()) return true;
  }
  return false;
}

void redirect(std::string_view input, http::RedirectScope scope) {
  const size_t first = input.find('\n');
  if (first == std::string_view::npos) return;
  const std::string current(input.substr(0, first));
  std::string_view rest = input.substr(first + 1);
  const size_t second = rest.find('\n');
  const std::string location(rest.substr(0, second));
  const std::string origin = second == std::string_view::npos ? current : std::string(rest.substr(second + 1));

  auto hop = http::plan_redirect(current, location, origin, scope);
  auto anywhere = http::plan_redirect(current, location, origin, http::RedirectScope::any_origin);
  if (!hop) {
    FUZZ_CHECK(planner_text(hop.error()));
    // Leaving the origin is the one thing the wider scope would let through.
    if (anywhere)
      FUZZ_CHECK(scope == http::RedirectScope::same_origin && hop.error().starts_with("redirect to another origin"));
    return;
  }
  FUZZ_CHECK(anywhere.has_value() && anywhere->url == hop->url);
  for (unsigned char c : hop->url) FUZZ_CHECK(c > 0x20 && c != 0x7f);

  const auto to = parts(hop->url);
  const auto from = parts(current);
  const auto start = parts(origin);
  FUZZ_CHECK(to.has_value() && from.has_value() && start.has_value());
  FUZZ_CHECK(to->scheme == "http" || to->scheme == "https");
  if (ascii_iequal(from->scheme, "https")) FUZZ_CHECK(to->scheme == "https");
  const bool same_place = ascii_iequal(to->host, start->host) && to->port == start->port;
  if (scope == http::RedirectScope::same_origin) {
    FUZZ_CHECK(ascii_iequal(to->scheme, start->scheme) && same_place);
    FUZZ_CHECK(hop->keeps_authorization);
  } else {
    FUZZ_CHECK(hop->keeps_authorization == same_place);
  }
  // The hop, planned again from where it leads, is where it leads.
  auto again = http::plan_redirect(hop->url, hop->url, origin, scope);
  FUZZ_CHECK(again.has_value() && again->url == hop->url && again->keeps_authorization == hop->keeps_authorization);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    head(rest);
  } else {
    redirect(rest, (data[0] & 2) == 0 ? http::RedirectScope::same_origin : http::RedirectScope::any_origin);
  }
  return 0;
}
