/*
 * Sends one blocking HTTP request through libcurl and supplies the text work around it: encoding
 * forms and URLs, splitting addresses, naming status codes and parsing JSON answers. http_send
 * sets up a new transfer for each call; while it runs, libcurl calls back into this code to
 * collect the body and headers and to ask whether the caller has cancelled. An answer with an
 * error status still counts as a completed request, so callers must look at the status themselves.
 * The only state shared between calls is libcurl's one-time global set-up.
 */
#include "cloud/cloud_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace mossgrove {

namespace {

// Several tasks may make their first request at the same moment; call_once lets one of them do the
// set-up while the others wait for it to finish.
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for negative values, which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Carries the target string into on_body and brings back the reason when the transfer is stopped
// for size.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

// Appends one piece of the answer. The size is checked before the append, so the body never grows
// past kMaxAnswerBytes, and an answer of exactly that size is still accepted. Returning fewer
// bytes than were offered makes libcurl stop with a write error, which http_send tells from other
// errors by too_large.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > kMaxAnswerBytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

// A result other than 0 makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which http_send
// reports as "cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(user)->stop_requested() ? 1 : 0;
}

// Receives one header line per call, line end included, and stores it as a name and a trimmed
// value. Every path returns the full length, even for lines it skips, because any other number
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue, say) starts a new header block:
  // only the final response's headers count.
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  // The blank line that closes a header block has no colon and ends here.
  if (colon == std::string_view::npos) return size * count;
  // Splits at the first colon only, so a value that holds colons itself, such as a time or an
  // address, stays whole.
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  response->headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Works on complete "Name: value" lines as the caller wrote them and compares the part before the
// colon without regard to case. A line without a colon never matches.
bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    auto colon = h.find(':');
    return colon != std::string::npos && iequals(std::string_view(h).substr(0, colon), name);
  });
}

}  // namespace

// When the answer repeats a header, the first one received wins. Names match in any case, so
// "Location" also finds "location".
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Fails only when the transfer itself does: no connection, a time-out, a cancel or an oversized
// answer. A 404 comes back as a normal response. The options point straight into request and into
// local variables, which works because the call blocks until the transfer is over.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts) {
  ensure_curl_initialized();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("failed to create an HTTP transfer");
  CURL* c = curl.get();

  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Other schemes libcurl knows, such as file, are refused, so an address setting can't make a
  // request read a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as the answer, with its Location header, so headers and body are not
  // sent on to another address unasked.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The limit is kept in seconds and libcurl wants milliseconds here: 30 becomes 30000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count() * 1000));
  // A transfer that moves less than one byte per second for the stall time is
  // given up: a dead network ends the request instead of hanging the run.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
  // A total limit of 0 leaves the request without an overall deadline; the connect and stall
  // limits still apply.
  if (request.total_limit.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  BodySink sink{&response.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Called about once a second and at every transfer step, so a cancel ends
  // a request even while the server sends nothing.
  if (request.max_send_bytes_per_second > 0) {
    // Slows down sending only; the answer arrives at full speed.
    curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(request.max_send_bytes_per_second));
  }
  // libcurl skips the progress callback unless this is 0, and then a cancel would not reach a
  // running transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.cancel);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);

  // libcurl keeps a pointer to this list and does not copy it, so its owner below must live until
  // the transfer has ended. A name with nothing after the colon, as in "Expect:", tells libcurl to
  // leave that header out.
  curl_slist* raw_list = nullptr;
  for (const auto& h : request.headers) raw_list = curl_slist_append(raw_list, h.c_str());
  // No "Expect: 100-continue" round trip before a body.
  raw_list = curl_slist_append(raw_list, "Expect:");
  if (request.body && !has_header(request.headers, "Content-Type")) {
    // A body without a declared type goes without one (libcurl would
    // otherwise announce a form).
    raw_list = curl_slist_append(raw_list, "Content-Type:");
  }
  std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  // A GET carries no body, even if request.body is set.
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.body) {
      // The explicit size lets a body contain zero bytes; without it libcurl would measure up to
      // the first one. The data is not copied, so request.body must stay unchanged during the
      // transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      // An empty string and not null: with no data pointer libcurl would ask its read callback for
      // the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    // Replaces just the word in the request line, so a PATCH or DELETE is otherwise sent in the
    // same way as a POST.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Checked before the result code, since stopping for size shows up there as a plain write error.
  if (sink.too_large) return fail("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("cancelled");
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text when libcurl wrote one; otherwise the general text
    // for the code is used.
    std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(std::move(text));
  }
  // libcurl writes the code through a pointer to long, so status must keep that type.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Encodes for form bodies and query strings, where a space becomes a plus sign. It works byte by
// byte, so a UTF-8 letter gives several escapes: "a b/ü" becomes "a+b%2F%C3%BC".
std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The upper four bits give the first digit and the lower four the second: "/" is 0x2F, so
      // %2F.
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// Differs from form_urlencode in three characters: a space becomes %20, "~" stays and "*" is
// escaped. A "/" turns into %2F, so the text remains one segment of the path.
std::string path_segment_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// Keeps the given order and writes empty values too: a = "b c" and d = "" give "a=b+c&d=".
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(k);
    out.push_back('=');
    out += form_urlencode(v);
  }
  return out;
}

std::string url_with_query(std::string_view base,
                           const std::vector<std::pair<std::string_view, std::string_view>>& query) {
  std::string out(base);
  if (query.empty()) return out;
  // A base that already has a query is extended: "files?a=1" with b = 2 gives "files?a=1&b=2".
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  out += form_body(query);
  return out;
}

// Gives the number and its standard phrase, such as "404 Not Found". A code outside the list keeps
// its number: 599 gives "599 <unknown status code>".
std::string status_with_reason(long status) {
  const char* reason = "<unknown status code>";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + reason;
}

// Uses libcurl's own URL parser, so an address is split here by the same rules as when it is
// requested. Text without a scheme is refused, since no flag asks for one to be guessed.
Result<UrlParts> parse_absolute_url(const std::string& url) {
  ensure_curl_initialized();
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  // The flag also lets through schemes libcurl can't transfer, so a caller that needs http or
  // https must check parts.scheme.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlParts parts;
  // A part the URL lacks leaves its field as it was. The port is therefore set only when the URL
  // spells it out, not filled with the scheme's default. libcurl allocates the text, so curl_free
  // has to release it.
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value) {
      out = value;
      curl_free(value);
    }
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  get(CURLUPART_PORT, parts.port);
  // Scheme and host mean the same in any case; in lower case callers can compare them directly.
  auto lower = [](std::string& s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  };
  lower(parts.scheme);
  lower(parts.host);
  // Catches addresses that parse but name no host, as a file address can.
  if (parts.scheme.empty() || parts.host.empty()) return fail("not an absolute URL");
  return parts;
}

// Shortens an answer for use in a message. The limit counts bytes, and the note at the end gives
// the full size, so a reader can tell that something was cut.
std::string quoted_body(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  return std::string(body.substr(0, kMaxQuotedBody)) + "... (cut, " + std::to_string(body.size()) + " bytes in all)";
}

namespace {

// `checked` none: every key counts.
Result<nlohmann::json> parse_json_checked(std::string_view text, const std::initializer_list<std::string_view>* checked) {
  // Holds one list of names for each object still open, the innermost last. The same name may thus
  // appear in an outer and an inner object: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::vector<std::string>> seen;
  std::string duplicate;
  // The library would silently keep the last of two equal fields, so the names are watched while
  // it parses. The callback returns true throughout, because false would drop the element from the
  // result.
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == E::key && !seen.empty() && parsed.is_string()) {
      auto& keys = seen.back();
      const auto& key = parsed.get_ref<const std::string&>();
      // With a list given, names outside it may repeat. The list applies at every depth, not just
      // to the outermost object.
      if (checked && std::find(checked->begin(), checked->end(), key) == checked->end()) return true;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        // Only the first repeated name is kept for the message.
        if (duplicate.empty()) duplicate = key;
      } else {
        keys.push_back(key);
      }
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
    // Looked at after the parse, so text that is both malformed and has a repeated field is
    // reported as malformed.
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input near the fault, and an answer
    // can hold a token: only the position is told.
    return fail("malformed JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    return fail("malformed JSON");
  }
}

}  // namespace

// For answers where only some fields matter: just the names in keys must not repeat within an
// object. An empty list checks none, unlike the overload without a list, which checks all.
Result<nlohmann::json> parse_json_strict(std::string_view text, std::initializer_list<std::string_view> keys) {
  return parse_json_checked(text, &keys);
}

Result<nlohmann::json> parse_json_strict(std::string_view text) { return parse_json_checked(text, nullptr); }

}  // namespace mossgrove
