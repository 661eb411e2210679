#include "shell/bridge_request.h"

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

using namespace std::string_literals;

TEST(BridgeRequest, NameFromThePathAndArgumentsFromTheBody) {
  struct Case {
    std::string path, body, command;
    nlohmann::json args;
  } cases[] = {
      {"/get_jobs", "", "get_jobs", nlohmann::json::object()},
      {"/create_job", R"({"name":"Docs","limit":3})", "create_job", {{"name", "Docs"}, {"limit", 3}}},
      // As the page's encodeURIComponent writes it.
      {"/plugin%3Aapp%7Cversion", "{}", "plugin:app|version", nlohmann::json::object()},
      {"/plugin%3awindow%7ctitle", "", "plugin:window|title", nlohmann::json::object()},
      // Unescaped once only: "%2541" is the name "%41", not "A".
      {"/a%2541", "", "a%41", nlohmann::json::object()},
      {"/", "", "", nlohmann::json::object()},
      {"", "", "", nlohmann::json::object()},
      // A byte that is not UTF-8 is still a name (one that no command has).
      {"/%FF", "", "\xFF", nlohmann::json::object()},
      // A body that is JSON but no object is handed on: the command reads it
      // as it reads a missing argument.
      {"/get_jobs", "[1,2]", "get_jobs", {1, 2}},
      {"/get_jobs", "null", "get_jobs", nullptr},
      {"/get_jobs", " \"x\" ", "get_jobs", "x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_request(c.path, c.body);
    ASSERT_TRUE(parsed.has_value()) << c.path << " " << c.body << ": " << parsed.error();
    EXPECT_EQ(parsed->command, c.command) << c.path;
    EXPECT_EQ(parsed->args, c.args) << c.body;
  }
}

TEST(BridgeRequest, BrokenNamesAndBodiesGetTheTextThePageIsAnswered) {
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/get_jobs", "{",
       "Invalid arguments: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {"/get_jobs", " ",
       "Invalid arguments: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"/get_jobs", "{} {}",
       "Invalid arguments: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected '{'; expected end of input"},
      // Escapes that do not stand for a byte, or stand for NUL.
      {"/bad%zz", "", "Command bad%zz not found"},
      {"/bad%4", "{}", "Command bad%4 not found"},
      {"/bad%", "", "Command bad% not found"},
      {"/a%00b", "", "Command a%00b not found"},
      {"/a\0b"s, "", "Command a\0b not found"s},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_request(c.path, c.body);
    ASSERT_FALSE(parsed.has_value()) << c.path << " " << c.body;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Everything that copies or writes a JSON value recurses once per level: a
// body of a million nested arrays overflowed the stack of the thread that
// handled a framework command. It is refused before it is read.
TEST(BridgeRequest, DeeplyNestedOrHugeArgumentsAreRefusedWithTheArgumentError) {
  const std::size_t limit = kMaxArgumentDepth;
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/plugin%3Aevent%7Cemit", R"({"event":"x","payload":)" + nested(1000000) + "}",
       "invalid args `payload` for command `plugin:event|emit`: nested deeper than 64 levels"},
      {"/plugin%3Anotification%7Cnotify", R"({"options":{"title":"t","body":)" + nested(limit) + "}}",
       "invalid args `options` for command `plugin:notification|notify`: nested deeper than 64 levels"},
      // Brackets inside texts and escaped quotes are no nesting; the key is
      // the one whose value nests.
      {"/plugin%3Adialog%7Copen", R"({"a":"[[[{\"","options":)" + nested(limit) + "}",
       "invalid args `options` for command `plugin:dialog|open`: nested deeper than 64 levels"},
      {"/get_jobs", nested(limit + 1), "invalid args `args` for command `get_jobs`: nested deeper than 64 levels"},
      {"/get_jobs", "\"" + std::string(kMaxArgumentBytes, 'x') + "\"",
       "invalid args `args` for command `get_jobs`: the arguments are larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_request(c.path, c.body);
    ASSERT_FALSE(parsed.has_value()) << c.path;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // At the limit, and with the brackets in a text, the body is read.
  for (const std::string& body : {R"({"payload":)" + nested(limit - 1) + "}",
                                  R"({"payload":")" + std::string(100000, '[') + R"("})"}) {
    auto parsed = parse_bridge_request("/plugin%3Aevent%7Cemit", body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
  }
}

TEST(BridgeRequest, AnswersAreJsonEvenForBytesThatAreNotUtf8) {
  EXPECT_EQ(bridge_answer(nlohmann::ordered_json{{"b", 1}, {"a", "x"}}).body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(bridge_answer(nlohmann::ordered_json{{"b", 1}}).status, 200);
  EXPECT_EQ(bridge_answer(fail("Job not found")).status, 400);
  EXPECT_EQ(bridge_answer(fail("Job not found")).body, R"("Job not found")");
  EXPECT_EQ(bridge_answer(fail("Command a\0b not found"s)).body, R"("Command a\u0000b not found")");

  // The JSON reader quotes the byte it stopped at; the name is the page's own.
  // Both reached the page as a crash of the answer's writer before.
  auto bad_body = parse_bridge_request("/get_jobs", "\"\xFF");
  ASSERT_FALSE(bad_body.has_value());
  auto answer = bridge_answer(fail(bad_body.error()));
  EXPECT_EQ(answer.status, 400);
  const auto text = nlohmann::json::parse(answer.body).get<std::string>();
  EXPECT_TRUE(text.starts_with("Invalid arguments: [json.exception.parse_error.101]")) << text;
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  EXPECT_EQ(bridge_answer(fail(command_not_found_text("\xFF"))).body, "\"Command \xEF\xBF\xBD not found\"");
  // The fuzzer's first find, shortened: raw bytes in the path, not escaped.
  auto raw = parse_bridge_request("/QQ\xFF\xFFQplugin%3Aapp", "");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->command, "QQ\xFF\xFFQplugin:app");
  EXPECT_EQ(bridge_answer(fail(command_not_found_text(raw->command))).body,
            "\"Command QQ\xEF\xBF\xBD\xEF\xBF\xBDQplugin:app not found\"");
}

}  // namespace
}  // namespace mossgrove
