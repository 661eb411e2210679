#pragma once

// The one HTTP client of the cloud drive and the sign-in: a thin layer over
// libcurl that sends a request and gives back the final response, with a
// connect time-out and a stall time-out on every transfer. Redirects are never
// followed (a resumable upload's 308 is an answer, not a redirect).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "support/result.h"

namespace mossgrove {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Sent as is when set; the caller keeps the bytes alive for the call.
  std::optional<std::string_view> body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), as received.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request; the error text is the transfer's own description of why
// no response arrived. It never contains the request's URL or body.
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

// Parses a JSON text, refusing an object that names one key twice (a reader
// that knows the key must not pick one of two values silently).
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace mossgrove
