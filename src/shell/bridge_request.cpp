#include "shell/bridge_request.h"

#include <optional>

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

std::string dump_for_page(const auto& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<BridgeRequest> parse_bridge_request(std::string_view path, std::string_view body) {
  const std::string_view escaped = path.starts_with('/') ? path.substr(1) : path;
  auto command = unescape(escaped);
  if (!command) return fail(command_not_found_text(escaped));
  BridgeRequest request{std::move(*command), nlohmann::json::object()};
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
  if (result) return {200, dump_for_page(*result)};
  return {400, dump_for_page(nlohmann::json(result.error()))};
}

}  // namespace mossgrove
