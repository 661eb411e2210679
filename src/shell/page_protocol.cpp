/*
 * Answers the page's calls on the command channel and prepares what goes the other way: events and
 * the bridge script. A request passes the origin check, the preflight answer, parsing and last the
 * router, and a stage that stops it responds through the same callback. Every response built here
 * carries the same CORS headers.
 */
#include "shell/page_protocol.h"

#include <algorithm>
#include <memory>

#include "shell/assets.h"
#include "shell/bridge_request.h"
#include "shell/context.h"
#include "support/json_text.h"

namespace mossgrove {

PageProtocol::PageProtocol(CommandRouter& router, std::string page_origin, AbsentOrigin absent)
    : router_(router), page_origin_(std::move(page_origin)), absent_(absent) {}

bool PageProtocol::admits(std::optional<std::string_view> origin) const {
  if (!origin) return absent_ == AbsentOrigin::Admitted;
  return *origin == page_origin_;
}

HeaderList PageProtocol::cors_headers() const {
  // Names the page's origin, not the caller's, so a browser withholds even the 403 from another
  // origin's script.
  return {{"Access-Control-Allow-Origin", page_origin_},
          {"Vary", "Origin"},
          {"Access-Control-Expose-Headers", std::string(kErrorKindHeader)}};
}

ChannelResponse PageProtocol::json_response(int status, std::string body) const {
  return {status, "application/json", std::move(body), cors_headers()};
}

ChannelResponse PageProtocol::forbidden() const { return json_response(403, "\"Forbidden origin\""); }

void PageProtocol::handle(ChannelRequest request, std::function<void(ChannelResponse)> respond) {
  // Comes before the preflight, so a refused origin gets 403 for OPTIONS too.
  if (!admits(request.origin)) return respond(forbidden());
  if (request.method == "OPTIONS") {
    // The page only ever POSTs; the event stream is a plain GET, which needs
    // no preflight.
    ChannelResponse preflight{204, "text/plain", "", cors_headers()};
    preflight.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    preflight.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return respond(std::move(preflight));
  }
  // The answer's text is written on the thread that answers (a command's
  // own), so a host's thread only hands it over.
  auto answer = [this, respond](const CommandResult& result) {
    auto a = bridge_answer(result);
    auto response = json_response(a.status, std::move(a.body));
    if (!a.error_kind.empty()) response.headers.emplace_back(std::string(kErrorKindHeader), std::move(a.error_kind));
    respond(std::move(response));
  };
  auto parsed = parse_bridge_request(request.path, request.body);
  // A request that cannot be read is answered like a failed command, so the page meets one form of
  // error.
  if (!parsed) return answer(fail(std::move(parsed.error())));
  router_.route(parsed->command, std::move(parsed->args),
                CallOrigin{std::string(kMainWindowLabel), std::string(kMainWindowLabel), true}, answer);
}

std::string event_script(std::string_view name, const nlohmann::ordered_json& payload) {
  // The guard makes the script do nothing while the page has no bridge; that event is then lost.
  return "window.__MOSSGROVE_IPC__ && window.__MOSSGROVE_IPC__.deliver(" + event_message_text(name, payload) + ");";
}

std::string event_stream_frame(std::string_view name, const nlohmann::ordered_json& payload) {
  return "data: " + event_message_text(name, payload) + "\n\n";
}

const std::string& bridge_script() {
  static const std::string script = [] {
    std::string out;
    for (auto s : injected_page_scripts()) {
      out += s;
      // Keeps a line comment at the end of one script from swallowing the start of the next.
      out += "\n";
    }
    return out;
  }();
  return script;
}

std::string with_bridge_tag(std::string html) {
  const std::string tag = "<script src=\"" + std::string(kBridgeScriptPath) + "\"></script>";
  // Lowering replaces single bytes and keeps the length, so offsets found here hold in html: with
  // the head tag at 6 and its closing bracket at 11, the script tag goes in at 12.
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto head = lower.find("<head");
  if (head != std::string::npos) {
    auto end = lower.find('>', head);
    if (end != std::string::npos) return html.insert(end + 1, tag);
  }
  return tag + html;
}

}  // namespace mossgrove
