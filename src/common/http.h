// The one blocking HTTP client of the main program, over libcurl. Called by the agent thread (work
// data), the upload workers and the retry thread (traces) and task threads. Every call builds and
// drops its own handle and connection, so calls share nothing and may run on any thread at once.
//
// What every request gets, whatever the caller asks:
//   - only http and https are spoken, on the first address and on every redirect;
//   - an overall time-out (and optionally a connect time-out) that covers all redirect hops;
//   - redirects (301, 302, 303, 307, 308) followed up to a bound, with the method and body kept and
//     never from https to http; by default only within the first address's origin (scheme, host and
//     port), so what a request carries goes nowhere but where the caller sent it, and a redirect
//     elsewhere is a failure. A request that opts in (`RedirectScope::any_origin`) follows redirects
//     to other hosts too, without the "authorization" header once the host or port differs from the
//     first address's;
//   - header names and values checked before anything is sent (no CR, LF or NUL in a value);
//   - no automatic "Expect: 100-continue", and no form content type the caller did not ask for;
//   - certificates checked against the system's store;
//   - an answer body longer than the request's limit ends the transfer as a failure;
//   - a status of 400 or more is a failure that carries the status; the caller words its text; an
//     answer without a status is a failure of the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ordovane::http {

enum class Method { get, post, put };

// The answer body limit when a request names none: far below what would hurt the program. Requests
// to the organisation's service name a much smaller one; a request that expects more (a download)
// says so.
inline constexpr size_t kMaxBody = size_t{64} << 20;

// Where a request's redirects may lead.
enum class RedirectScope {
  // Only to the first address's origin: the same scheme, host (compared without regard to case) and
  // port (a missing port is the scheme's default). A redirect to another origin is refused before
  // anything is sent there. Every request to the organisation's service: a redirect must never hand
  // its data to a host the organisation did not name, nor let that host's answer count as the
  // service's.
  same_origin,
  // To any http or https address; the "authorization" header goes only to the first address's host
  // and port. For downloads whose content is checked on its own, whichever host serves it (the
  // update host's signed archives).
  any_origin,
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  // Taken as given, but for the scheme: anything other than http or https is refused.
  std::string url;
  std::vector<Header> headers;
  // Sent as given with POST and PUT (an empty body is sent as such); a GET sends no body.
  std::string body;
  // Overall limit for the whole request, redirects included; must be positive.
  std::chrono::milliseconds timeout{0};
  // Limit for each connection set-up; the overall limit alone when not given.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects followed in a row; one more is a failure.
  int max_redirects = 5;
  // Where they may lead; a redirect outside it is an `Error::Kind::request` failure.
  RedirectScope redirect_scope = RedirectScope::same_origin;
  // Success is decided by the status line of the final answer and its body is not waited for.
  bool status_only = false;
  // Body bytes beyond this end the transfer; the failure is `Error::Kind::body` with `over_limit`.
  size_t max_body = kMaxBody;
};

struct Response {
  int status = 0;
  // The address that gave this answer (the last hop of a redirect chain).
  std::string url;
  // Empty when `status_only` was asked.
  std::string body;
};

struct Error {
  enum class Kind {
    // No final answer: refused before sending, no connection, time-out, a redirect refused (to
    // another origin, from https to http, one too many).
    request,
    // The final answer's status was 400 or more; `status` holds it.
    status,
    // The final answer's status line and headers arrived, reading its body failed (or timed out).
    body,
  };
  Kind kind = Kind::request;
  int status = 0;
  // The address of the exchange that failed.
  std::string url;
  // A description of the failure, naming the address; never holds a header value.
  std::string message;
  // The overall time-out ran out (while waiting for the answer, or while reading its body).
  bool timed_out = false;
  // The answer body was longer than the request's `max_body`.
  bool over_limit = false;
  // A redirect to another origin was refused (`RedirectScope::same_origin`).
  bool left_origin = false;
  // Set with a failing status: the exchange that answered it carried the request's "authorization"
  // header. Always so for a request that has one and stays in its origin; false after an opted-in
  // redirect to another host or port, whose refusal says nothing about a credential it never saw.
  bool authorization_sent = false;
};

template <class T>
using Outcome = std::expected<T, Error>;

// Sets libcurl up for the whole process. The program entry calls it before any thread starts;
// repeated calls, also from other threads, do nothing more and give the first outcome.
Result<void> global_init();

// Performs one request; blocks until the answer, a failure or the time-out.
[[nodiscard]] Outcome<Response> perform(const Request& request);

// Where a redirect may go: `location` (absolute or relative) resolved against `current`, the
// address that answered with it. `origin` is the request's first address. Refused: an address that
// is not http or https, one from https to http, and, with `RedirectScope::same_origin`, one outside
// the origin of `origin` ("redirect to another origin refused (from {origin} to {address})", the
// origin written as scheme://host:port). `keeps_authorization` says whether the hop may carry the
// "authorization" header: for every hop a same-origin request takes; with `any_origin`, only for a
// hop to the host and port of `origin`.
struct RedirectHop {
  std::string url;
  bool keeps_authorization = false;
};
Result<RedirectHop> plan_redirect(std::string_view current, std::string_view location, std::string_view origin,
                                  RedirectScope scope);

// What the header lines of one exchange said. libcurl hands the client every line of every answer's
// head, those of interim (1xx) answers included, each block ended by a blank line.
struct AnswerHead {
  // The latest status line's status: the three digits after its first space, 100 to 999; 0
  // before a status line, or for one without such digits, whose answer is then a failure.
  int status = 0;
  // The latest answer's "Location" value without surrounding blanks; none when absent or empty.
  std::optional<std::string> location;
  // The blank line ending the final (not interim) answer's head was read.
  bool complete = false;
};
// Takes one line as libcurl gives it (its CR LF or LF with it): true when the line ended the final
// answer's head. A status line starts the answer afresh.
bool read_header_line(AnswerHead& head, std::string_view line);

// Refuses a header whose name is not an HTTP token or whose value holds CR, LF or NUL. The error
// names the header but never repeats its value (it may be a token).
Result<void> check_header(const Header& header);

}  // namespace ordovane::http
