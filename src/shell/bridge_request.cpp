#include "shell/bridge_request.h"

#include <optional>

#include <fmt/format.h>

#include "commands/args.h"
#include "support/json_scan.h"


namespace mossgrove {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-unescaping: a '%' must be followed by two hex digits, and
// no NUL may come out (a command name never holds one).
std::optional<std::string> unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) return std::nullopt;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The argument key under which `body` first nests deeper than `limit` ("args"
// when the body is not an object), or none. A scan of the bytes, so that a
// hostile body is refused before anything recursive touches it; whether the
// body is JSON at all is the parser's to say.
std::optional<std::string> too_deep(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  JsonStringTracker strings;
  bool top_object = false, expecting_key = false, capturing = false;
  std::size_t key_start = 0;
  std::string key;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    switch (strings.next(c)) {
      case JsonStringTracker::Byte::Inside: continue;
      case JsonStringTracker::Byte::Closes:
        if (capturing) key.assign(body.substr(key_start, i - key_start));
        capturing = false;
        continue;
      case JsonStringTracker::Byte::Opens:
        if (depth == 1 && top_object && expecting_key) {
          capturing = true;
          key_start = i + 1;
          expecting_key = false;
        }
        continue;
      case JsonStringTracker::Byte::Outside: break;
    }
    switch (c) {
      case '{':
      case '[':
        if (depth == 0) top_object = expecting_key = c == '{';
        if (++depth > limit) return top_object && !key.empty() ? key : std::string("args");
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 1 && top_object) expecting_key = true;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<BridgeRequest> parse_bridge_request(std::string_view path, std::string_view body) {
  const std::string_view escaped = path.starts_with('/') ? path.substr(1) : path;
  auto command = unescape(escaped);
  if (!command) return fail(command_not_found_text(escaped));
  BridgeRequest request{std::move(*command), nlohmann::json::object()};
  if (body.size() > kMaxArgumentBytes) {
    return fail(invalid_args_text(request.command, "args",
                                  fmt::format("the arguments are larger than {} bytes", kMaxArgumentBytes)));
  }
  if (auto key = too_deep(body, kMaxArgumentDepth)) {
    return fail(invalid_args_text(request.command, *key,
                                  fmt::format("nested deeper than {} levels", kMaxArgumentDepth)));
  }
  if (!body.empty()) {
    try {
      request.args = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
      return fail(std::string("Invalid arguments: ") + e.what());
    }
  }
  return request;
}

BridgeAnswer bridge_answer(const CommandResult& result) {
  if (result) return {200, json_text(*result), {}};
  return {400, json_text(nlohmann::json(result.error().text())), std::string(error_kind_name(result.error().kind()))};
}

}  // namespace mossgrove
