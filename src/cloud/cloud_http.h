#pragma once

// The one HTTP client of the cloud drive and the sign-in: a thin layer over
// libcurl that sends a request and gives back the final response, with a
// connect time-out and a stall time-out on every transfer. Redirects are never
// followed (a resumable upload's 308 is an answer, not a redirect).

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// The most read of one answer (JSON answers are small; an error body is
// shown only in part anyway).
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The most of an answer's body quoted in an error text.
inline constexpr std::size_t kMaxQuotedBody = 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Sent as is when set; the caller keeps the bytes alive for the call.
  std::optional<std::string_view> body;
  // The longest the whole request may take; zero for no limit but the stall.
  std::chrono::milliseconds total_limit{0};
  // Fired, it aborts the request in flight.
  CancelToken cancel{};
  // The most bytes per second the body is sent at; 0 for no limit.
  std::uint64_t max_send_bytes_per_second = 0;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), as received.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request; the error text is the transfer's own description of why
// no response arrived. It never contains the request's URL or body. An answer
// larger than kMaxAnswerBytes is refused.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts);

// One application/x-www-form-urlencoded component: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte a %XX escape.
std::string form_urlencode(std::string_view text);
// "a=1&b=2" from pairs, each side encoded as above.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);
// The base URL with the pairs appended as its query.
std::string url_with_query(std::string_view base,
                           const std::vector<std::pair<std::string_view, std::string_view>>& query);
// Percent-encodes everything but unreserved characters, for one path segment.
std::string path_segment_encode(std::string_view text);

// "400 Bad Request"; a code without a standard phrase shows "<unknown status code>".
std::string status_with_reason(long status);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // empty when the URL names none
};
// Splits an absolute URL; the error text says what is wrong with it.
Result<UrlParts> parse_absolute_url(const std::string& url);

// Parses a JSON text, refusing an object that names one of `keys` twice (a
// reader that uses the key must not pick one of two values silently); other
// keys, unknown or repeated, are left alone.
Result<nlohmann::json> parse_json_strict(std::string_view text, std::initializer_list<std::string_view> keys);
// The same refusing any key named twice.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// An answer's body as quoted in an error text: at most kMaxQuotedBody bytes,
// marked when cut.
std::string quoted_body(std::string_view body);

}  // namespace mossgrove
