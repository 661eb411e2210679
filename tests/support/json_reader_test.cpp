/*
 * Pins down how JSON text becomes a record and how a record becomes text again. A sample record
 * holding a nested record, an enumeration and wide integers is described for reading by constant
 * field tables and for writing by write_value overloads, and the two descriptions have to agree on
 * names and order. Most reading tests pass text through read_sample or error_of and compare the
 * whole record or the exact error message. The integer and string tests drive a JsonReader
 * directly, and the writer tests end with a round trip through both directions.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json_reader.h"
#include "support/json_writer.h"

using namespace mossgrove;

namespace sample {

enum class Color { Red, Green, Blue };
// Indexed by the value of Color in both directions: read_color casts a position in this list to
// the enumeration and write_value looks the name up by the enumerator. The order must therefore
// follow Color exactly, or colors would be read and written under wrong names.
constexpr std::string_view kColorNames[] = {"red", "green", "blue"};

struct Inner {
  bool flag = false;
  std::uint8_t level = 0;
  bool operator==(const Inner&) const = default;
};

// The starting values matter to the tests. count begins at 7, not 0, so a reader that zeroed an
// absent field would be caught when compared with a default Sample.
struct Sample {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::vector<std::uint8_t> bytes;
  Inner inner;
  Color color = Color::Red;
  std::uint64_t big = 0;
  std::int64_t delta = 0;
  bool operator==(const Sample&) const = default;
};

// The order of the entries is also the order of the array form, so [true,3] sets flag and then
// level. It also decides which missing field is named first: an empty object is reported as
// lacking flag.
constexpr JsonField<Inner> kInnerFields[] = {
    json_required<&Inner::flag>("flag"),
    json_required<&Inner::level>("level"),
};
constexpr JsonRecord<Inner> kInner{"Inner", kInnerFields};

// Gives the nested record its own table, which is why errors about it speak of struct Inner. The
// reset comes first so that nothing v held before survives, even when reading stops halfway.
Status read_value(JsonReader& in, Inner& v) {
  v = Inner{};
  return read_record(in, kInner, v);
}
void write_value(JsonWriter& w, const Inner& v) {
  w.begin_object();
  w.member("flag", v.flag);
  w.member("level", v.level);
  w.end_object();
}

// Turns the variant's position in kColorNames into a Color. The reader takes both "blue" and
// {"blue":null}; either gives index 2 and so Color::Blue. On failure the error is passed on
// unchanged and s.color keeps its value.
Status read_color(JsonReader& in, Sample& s) {
  auto i = read_json_variant(in, kColorNames);
  if (!i) return fail(std::move(i.error()));
  s.color = static_cast<Color>(*i);
  return {};
}

// Adding or moving an entry changes the array form and the messages that speak of 8 elements. Only
// name is required. An error about the alias Count still uses the main name count, and color goes
// through read_color instead of a member pointer.
constexpr JsonField<Sample> kSampleFields[] = {
    json_required<&Sample::name>("name"),
    json_default<&Sample::count>("count").with_alias("Count"),
    json_default<&Sample::note>("note"),
    json_default<&Sample::bytes>("bytes"),
    json_default<&Sample::inner>("inner"),
    {"color", {}, false, &read_color},
    json_default<&Sample::big>("big"),
    json_default<&Sample::delta>("delta"),
};
constexpr JsonRecord<Sample> kSample{"Sample", kSampleFields};

// Writes the members in the order of kSampleFields and under their main names, never the alias. A
// key missing from the table would be skipped as unknown on reading, and its value would be lost
// in the round trip.
void write_value(JsonWriter& w, const Sample& s) {
  w.begin_object();
  w.member("name", s.name);
  w.member("count", s.count);
  w.member("note", s.note);
  w.member("bytes", s.bytes);
  w.member("inner", s.inner);
  // The cast value is used as an index without a check, so s.color must be one of the three
  // enumerators.
  w.member("color", kColorNames[static_cast<int>(s.color)]);
  w.member("big", s.big);
  w.member("delta", s.delta);
  w.end_object();
}

}  // namespace sample

using sample::Sample;

namespace {

Result<Sample> read_sample(std::string_view text) { return read_json_text(text, sample::kSample); }

// Text that reads well gives a marker instead of an empty string, so a case that wrongly succeeds
// shows up clearly in the failed comparison.
std::string error_of(std::string_view text) {
  auto r = read_sample(text);
  return r ? std::string("<no error>") : r.error();
}

}  // namespace

TEST(JsonReader, ObjectAndArrayFormsReadTheSameRecord) {
  Sample want;
  want.name = "a";
  want.count = 9;
  want.note = "n";
  want.bytes = {1, 2};
  want.inner = {true, 3};
  want.color = sample::Color::Blue;
  // The largest 64-bit unsigned value, 2^64 - 1. It fits neither a signed 64-bit integer nor a
  // double exactly, so a reader that went through either would not give it back.
  want.big = 18446744073709551615ull;
  want.delta = -5;
  const char* object =
      R"({"name":"a","count":9,"note":"n","bytes":[1,2],"inner":{"flag":true,"level":3},)"
      R"("color":"blue","big":18446744073709551615,"delta":-5})";
  // Values stand by position at both levels, and the color uses its other form, a map with a
  // single key and null.
  const char* array = R"(["a",9,"n",[1,2],[true,3],{"blue":null},18446744073709551615,-5])";
  EXPECT_EQ(read_sample(object).value(), want);
  EXPECT_EQ(read_sample(array).value(), want);
  // Keys in any order, with all four kinds of white space around tokens.
  EXPECT_EQ(read_sample(" \t\r\n{\"delta\" : -5,\r\n\"big\":18446744073709551615,\t\"color\":"
                        "{\"blue\":null},\"inner\":[true,3],\"bytes\":[1,2],\"note\":\"n\","
                        "\"Count\":9,\"name\":\"a\"} \n")
                .value(),
            want);
}

TEST(JsonReader, MissingKeysAndShortArraysKeepTheStartingValues) {
  // Apart from name, everything stays as the struct initializes it, including count at 7. The
  // one-element array must give the same result as the object with one key.
  Sample defaults;
  defaults.name = "x";
  EXPECT_EQ(read_sample(R"({"name":"x"})").value(), defaults);
  EXPECT_EQ(read_sample(R"(["x"])").value(), defaults);
  // null is a value only for the optional field.
  EXPECT_EQ(read_sample(R"({"name":"x","note":null})").value(), defaults);
}

TEST(JsonReader, UnknownKeysAreSkippedButMustBeWellFormed) {
  // NAME differs from name only in case and has to count as unknown. If it matched, the text would
  // fail as a duplicate field.
  EXPECT_EQ(read_sample(R"({"x":{"a":[1,{"b":null}],"c":"\u00e9"},"name":"n","y":-1.5e3,"NAME":1})")
                .value()
                .name,
            "n");
  // The place given is the closing bracket at column 9, where a value was due, not the comma
  // before it at column 8.
  EXPECT_EQ(error_of(R"({"x":[1,],"name":"n"})"), "trailing comma at line 1 column 9");
  EXPECT_EQ(error_of(R"({"x":tru,"name":"n"})"), "expected value at line 1 column 6");
}

// Lines and columns count from 1. A wrong value is reported where it starts, a missing field at
// the closing brace, a duplicate at its second key, and an unfinished object one past the last
// character: 11 characters give column 12. In count":01 the number ends after the 0, so the
// complaint is about the 1 that follows.
TEST(JsonReader, ErrorsNameTheFaultTheRecordAndThePlace) {
  struct Case {
    const char* text;
    // The complete message including the place, so any change of wording in the reader has to be
    // repeated here. For an array that is too long, the length counts all 10 elements while the
    // column is that of the first surplus one.
    const char* error;
  } cases[] = {
      // syntax
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"name\":\"a\n\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"a\x"})", "invalid escape at line 1 column 11"},
      {R"({"name":"a", "count":01})", "expected `,` or `}` at line 1 column 23"},
      {R"({"name":"a", "count":-})", "invalid number at line 1 column 23"},
      {"{\"name\":\"a\"} // c", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\"}\f", "trailing characters at line 1 column 13"},
      {"\xc2\xa0{\"name\":\"a\"}", "expected value at line 1 column 1"},
      // invalid type, with the record's description
      {"null", "invalid type: null, expected struct Sample at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 1"},
      {"{\n  \"name\": \"a\",\n  \"inner\": 5\n}",
       "invalid type: integer `5`, expected struct Inner at line 3 column 12"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u32 at line 1 column 21"},
      {R"({"name":"a","count":30.0})",
       "invalid type: floating point `30.0`, expected u32 at line 1 column 21"},
      {R"({"name":"a","count":1e2})",
       "invalid type: floating point `1e2`, expected u32 at line 1 column 21"},
      {R"({"name":"a","bytes":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"a","inner":{"flag":"yes","level":1}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      // invalid value
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"name":"a","bytes":[255,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 26"},
      // invalid length
      {R"([])", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      {R"(["a",1,null,[],[true,1],"red",0,0,"extra",[]])",
       "invalid length 10, expected fewer elements in array at line 1 column 35"},
      {R"({"name":"a","inner":[true]})",
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 26"},
      // missing and duplicate fields, in declaration order
      {"{\n}", "missing field `name` at line 2 column 1"},
      {R"({"name":"a","inner":{}})", "missing field `flag` at line 1 column 22"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 13"},
      {R"({"name":"a","count":1,"Count":1})", "duplicate field `count` at line 1 column 23"},
      // enumerations
      {R"({"name":"a","color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 21"},
      {R"({"name":"a","color":{"red":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"a","color":{}})",
       "invalid value: empty map, expected map with a single key at line 1 column 21"},
      {R"({"name":"a","color":{"red":null,"blue":null}})",
       "invalid value: map with more than one key, expected map with a single key at line 1 column 33"},
      {R"({"name":"a","color":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, ColumnsCountCharactersNotBytes) {
  // Each é is two bytes but one column. The value 2 is the 16th character; counting bytes would
  // give 18.
  EXPECT_EQ(error_of("{\"\xc3\xa9\xc3\xa9\":1,\"name\":2}"),
            "invalid type: integer `2`, expected a string at line 1 column 16");
}

TEST(JsonReader, IntegerWidthsAreExact) {
  struct Case {
    const char* value;
    // One verdict for each target type. The limits are tested on both sides, as with 255 and 256
    // for u8. A minus sign rules out the unsigned types even for -0, and a fraction or exponent
    // rules out all four, although 1.0 and 1E0 are whole numbers.
    bool ok_u8, ok_u32, ok_u64, ok_i64;
  } cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"4294967295", false, true, true, true},
      {"4294967296", false, false, true, true},
      {"9223372036854775807", false, false, true, true},
      {"9223372036854775808", false, false, true, false},
      {"18446744073709551615", false, false, true, false},
      {"18446744073709551616", false, false, false, false},
      {"-1", false, false, false, true},
      {"-0", false, false, false, true},
      {"-9223372036854775808", false, false, false, true},
      {"-9223372036854775809", false, false, false, false},
      {"1.0", false, false, false, false},
      {"1E0", false, false, false, false},
  };
  for (const auto& c : cases) {
    std::uint8_t u8;
    std::uint32_t u32;
    std::uint64_t u64;
    std::int64_t i64;
    // Each width gets a new reader, because a read consumes the input.
    EXPECT_EQ(JsonReader(c.value).read_u8(u8).has_value(), c.ok_u8) << c.value;
    EXPECT_EQ(JsonReader(c.value).read_u32(u32).has_value(), c.ok_u32) << c.value;
    EXPECT_EQ(JsonReader(c.value).read_u64(u64).has_value(), c.ok_u64) << c.value;
    EXPECT_EQ(JsonReader(c.value).read_i64(i64).has_value(), c.ok_i64) << c.value;
  }
  std::int64_t v = 0;
  // The table only checks acceptance, so the extremes are also checked for their value. The
  // magnitude of INT64_MIN is 2^63, which no positive int64 holds, so it can't be parsed as a
  // positive number and then negated.
  ASSERT_TRUE(JsonReader("-9223372036854775808").read_i64(v));
  EXPECT_EQ(v, INT64_MIN);
  std::uint64_t u = 0;
  ASSERT_TRUE(JsonReader("18446744073709551615").read_u64(u));
  EXPECT_EQ(u, UINT64_MAX);
}

TEST(JsonReader, StringsAreUnescapedAndMustBeValidUtf8) {
  struct Case {
    const char* json;
    const char* text;  // nullptr: an error
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 \xe2\x80\x83\"", "\xf0\x9f\x98\x80 \xe2\x80\x83"},
      {R"("\u0000")", nullptr},  // handled below: embedded NUL
      {R"("\ud83d")", nullptr},
      {R"("\ud83dx")", nullptr},
      {R"("\ude00")", nullptr},
      {R"("\ud83d\u0041")", nullptr},
      {R"("\u12")", nullptr},
      {"\"\xff\"", nullptr},
      {"\"\xc0\xaf\"", nullptr},        // overlong "/"
      {"\"\xed\xa0\x80\"", nullptr},    // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", nullptr},  // above U+10FFFF
      {"\"\xe2\x82\"", nullptr},        // truncated
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonReader in(c.json);
    auto st = in.read_string(out);
    // A C string ends at its first NUL, so the table can't hold this expected text. Its nullptr
    // doesn't stand for an error; the result is compared with a string of length 1 instead.
    if (std::string_view(c.json) == R"("\u0000")") {
      ASSERT_TRUE(st);
      EXPECT_EQ(out, std::string(1, '\0'));
    } else if (c.text) {
      ASSERT_TRUE(st) << c.json << ": " << st.error();
      EXPECT_EQ(out, c.text);
    } else {
      ASSERT_FALSE(st) << c.json;
      // The wording of these errors is left open; only the presence of a place is required.
      EXPECT_NE(st.error().find(" at line 1 column "), std::string::npos) << st.error();
    }
  }
}

TEST(JsonReader, EscapedKeysAreMatchedAfterUnescaping) {
  // The keys are name and count once unescaped. Compared in raw form, both would be skipped as
  // unknown, and the required name would then be missing.
  EXPECT_EQ(read_sample(R"({"n\u0061me":"x","\u0063ount":3})").value().count, 3u);
}

TEST(JsonReader, NestingDepthIsBounded) {
  // Puts the brackets under an unknown key, so the limit is tested on the path that skips values.
  auto nested = [](std::size_t depth) {
    return "{\"name\":\"a\",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The record itself is one level.
  EXPECT_TRUE(read_sample(nested(JsonReader::kMaxDepth - 1)));
  // 19 characters stand before the first bracket, so column 147 is the 128th bracket, the first
  // one too deep.
  EXPECT_EQ(error_of(nested(JsonReader::kMaxDepth)),
            "recursion limit exceeded at line 1 column 147");
  // Far beyond the limit, closed or not, the reader has to return an error; recursion without a
  // bound could exhaust the stack here.
  EXPECT_FALSE(read_sample(nested(100000)));
  EXPECT_FALSE(read_sample("{\"name\":\"a\",\"deep\":" + std::string(100000, '[')));
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    // A std::string rather than a C string, because one input starts with a NUL and needs its
    // length of 4 given explicitly.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"/\x7f\xc3\xa9\xe2\x82\xac", "\"/\x7f\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  Sample s;
  s.name = "a";
  s.count = 1;
  s.inner = {true, 2};
  EXPECT_EQ(to_json_text(s, JsonLayout::Compact),
            R"({"name":"a","count":1,"note":null,"bytes":[],"inner":{"flag":true,"level":2},)"
            R"("color":"red","big":0,"delta":0})");
  // Elements now go on lines of their own. An empty array stays [] even in the pretty layout, as
  // the nested case below shows.
  s.bytes = {4, 5};
  s.delta = -3;
  EXPECT_EQ(to_json_text(s, JsonLayout::Pretty),
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"count\": 1,\n"
            "  \"note\": null,\n"
            "  \"bytes\": [\n"
            "    4,\n"
            "    5\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"flag\": true,\n"
            "    \"level\": 2\n"
            "  },\n"
            "  \"color\": \"red\",\n"
            "  \"big\": 0,\n"
            "  \"delta\": -3\n"
            "}");
  std::vector<std::vector<int>> empties{{}, {}};
  EXPECT_EQ(to_json_text(empties, JsonLayout::Pretty), "[\n  [],\n  []\n]");
  EXPECT_EQ(to_json_text(std::vector<int>{}, JsonLayout::Pretty), "[]");
}

TEST(JsonWriter, WrittenTextReadsBackEqual) {
  // Holds the extremes of the integer fields along with text that needs escaping: a control
  // character without a short form, and characters of two and four bytes.
  Sample s;
  s.name = "line\nquote\"tab\t\x01\xc3\xa9\xf0\x9f\x98\x80";
  s.count = 4294967295u;
  s.note = "";
  s.bytes = {0, 255};
  s.inner = {true, 255};
  s.color = sample::Color::Green;
  s.big = UINT64_MAX;
  s.delta = INT64_MIN;
  for (auto layout : {JsonLayout::Compact, JsonLayout::Pretty})
    EXPECT_EQ(read_sample(to_json_text(s, layout)).value(), s);
}
