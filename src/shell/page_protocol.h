#pragma once

// How the page and the program talk, spoken alike by the window (WebKit's
// mossgrove: and ipc: schemes) and the test host (HTTP on 127.0.0.1): who
// may call, the CORS answers, a command call and its answer, how an event is
// framed for the page, and the bridge script with how it gets into the page.
// A host only moves the bytes these functions give and take.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_router.h"

namespace mossgrove {

// The window's schemes: the page's own files, and the command channel.
inline constexpr std::string_view kPageScheme = "mossgrove";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kPageOrigin = "mossgrove://localhost";
// Where a page served over HTTP loads the bridge from (its own origin, so
// the page's policy admits it).
inline constexpr std::string_view kBridgeScriptPath = "/__mossgrove/page-scripts.js";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ChannelRequest {
  std::string_view method;  // "POST", "OPTIONS"
  // The request's path without its query, still escaped as the page wrote
  // it ("/plugin%3Aapp%7Cversion").
  std::string_view path;
  std::optional<std::string_view> origin;  // the Origin header, if sent
  std::string body;
};

struct ChannelResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;  // the CORS headers; Content-Type is the host's to add
};

// Whether a request that carries no Origin header may call.
enum class AbsentOrigin {
  Refused,
  // For a host that has seen for itself that the caller is the page (the
  // window knows which of its views sent a request).
  Admitted,
};

class PageProtocol {
 public:
  PageProtocol(CommandRouter& router, std::string page_origin, AbsentOrigin absent);

  const std::string& page_origin() const { return page_origin_; }

  // Only the page served by this host may use the command channel or its
  // event stream.
  bool admits(std::optional<std::string_view> origin) const;

  // The headers that let the page read an answer.
  HeaderList cors_headers() const;

  // 403 for a caller that is not the page.
  ChannelResponse forbidden() const;

  // Answers one request on the command channel through `respond`: at once
  // for a refused origin (403), a preflight (204) or a request that cannot
  // be read (400); later and from another thread with the command's answer
  // (200 with its JSON, 400 with its error text).
  void handle(ChannelRequest request, std::function<void(ChannelResponse)> respond);

 private:
  ChannelResponse json_response(int status, std::string body) const;

  CommandRouter& router_;
  std::string page_origin_;
  AbsentOrigin absent_;
};

// An event as the window hands it to the page: a script for the web view to
// run, calling the bridge's deliver() with {"event":NAME,"payload":VALUE}.
std::string event_script(std::string_view name, const nlohmann::ordered_json& payload);

// The same event as one message of the HTTP event stream.
std::string event_stream_frame(std::string_view name, const nlohmann::ordered_json& payload);

// The bridge and the plugin scripts, in order, as one script: the window
// runs it before the page's own scripts, the test host serves it at
// kBridgeScriptPath.
const std::string& bridge_script();

// A page served over HTTP with the tag that loads the bridge first: right
// after the opening <head> tag (in any letter case), or in front of
// everything where there is none.
std::string with_bridge_tag(std::string html);

}  // namespace mossgrove
