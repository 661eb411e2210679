#pragma once

// What the page sends over the command channel, read the same way by the
// program's window and by the test host: the command name is the request
// path (percent-escaped, as the page's fetch writes it), the arguments the
// JSON body. And the answer the page gets back for a command's result.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "support/json_text.h"
#include "support/result.h"

namespace mossgrove {

// Command arguments are small records; anything that walks a JSON value
// (copying it, writing it back out) goes one call deeper per level, so the
// nesting is bounded before the body is read, and so is its size.
inline constexpr std::size_t kMaxArgumentDepth = 64;
inline constexpr std::size_t kMaxArgumentBytes = std::size_t(4) << 20;

struct BridgeRequest {
  std::string command;
  // An empty body stands for no arguments ({}); any other JSON value is
  // handed on as it is and read by the command.
  nlohmann::json args;
};

// `path` is the request's path without query, e.g. "/get_jobs" or
// "/plugin%3Aapp%7Cversion". Fails with the text the page is answered with:
// "Invalid arguments: ..." for a body that is no JSON, "Command <name> not
// found" for a name that cannot be unescaped (a broken or NUL escape), and
// the framework's argument error for a body nested deeper than
// kMaxArgumentDepth or longer than kMaxArgumentBytes.
Result<BridgeRequest> parse_bridge_request(std::string_view path, std::string_view body);

// The header that carries a refusal's kind (error_kind_name) beside its
// text, so the page can act on what went wrong without reading the words.
inline constexpr std::string_view kErrorKindHeader = "X-MossGrove-Error-Kind";

struct BridgeAnswer {
  int status = 200;
  std::string body;        // JSON
  std::string error_kind;  // a refusal's kind; empty for an answer
};

// 200 with the result's JSON, or 400 with the error text as a JSON string
// and the error's kind.
// Bytes that are not UTF-8 (a command name the page made up, a byte quoted
// by the JSON reader's error) come out as U+FFFD.
BridgeAnswer bridge_answer(const CommandResult& result);

}  // namespace mossgrove
