#include "common/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ordovane {
namespace {

struct Sample {
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<std::array<double, 2>> pair;
};

Result<Sample> read_sample(const json::Value& v) {
  json::Reader r(v);
  Sample s;
  s.name = r.text("name");
  s.count = r.u32("count");
  s.note = r.opt_text("note");
  s.tags = r.list("tags", json::as_text);
  s.pair = r.opt_fixed_list<2>("pair", json::as_f64);
  if (auto done = r.finish(); !done) return fail(done.error());
  return s;
}

Result<Sample> parse_sample(std::string_view text) { return json::read_text(text, read_sample); }

TEST(JsonReader, Accepts) {
  struct Case {
    const char* text;
    const char* name;
    uint32_t count;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {R"({"name":"a","count":4294967295,"tags":[]})", "a", 4294967295u, std::nullopt},
      {R"({"name":"a","count":0,"note":null,"tags":[]})", "a", 0, std::nullopt},
      {R"({"name":"é","count":1,"note":"n","tags":["x"],"extra":{"deep":{"name":1}}})", "é", 1, "n"},
      {" \n{\"name\":\"a\",\"count\":1,\"tags\":[],\"unknown\":[1,{\"x\":null}]}\t\r\n ", "a", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_sample(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->count, c.count);
    EXPECT_EQ(s->note, c.note);
  }
}

// Every fault names its place last: the byte where reading stopped, the repeated key, the value
// of the wrong type, or the object that lacks a key.
TEST(JsonReader, RefusesWithThePlaceLast) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b","count":1,"tags":[]})", "duplicate field `name` at line 1 column 13"},
      // A repeated key is refused anywhere, even inside an unknown value that is skipped.
      {R"({"name":"a","count":1,"tags":[],"extra":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 48"},
      {R"({"count":1})", "missing field `name` at line 1 column 1"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 1"},
      {R"({"name":null,"count":1,"tags":[]})", "invalid type: null, expected a string for field `name` at line 1 column 9"},
      {R"({"name":"a","count":12.0,"tags":[]})",
       "invalid type: floating point `12.0`, expected u32 for field `count` at line 1 column 21"},
      {R"({"name":"a","count":-1,"tags":[]})",
       "invalid value: integer `-1`, expected u32 for field `count` at line 1 column 21"},
      {R"({"name":"a","count":4294967296,"tags":[]})",
       "invalid value: integer `4294967296`, expected u32 for field `count` at line 1 column 21"},
      {R"({"name":"a","count":"3","tags":[]})", "invalid type: string, expected u32 for field `count` at line 1 column 21"},
      // An element of a list is placed at the element, not at the list.
      {R"({"name":"a","count":1,"tags":["x", 1]})",
       "invalid type: integer `1`, expected a string for field `tags` at line 1 column 36"},
      {R"({"name":"a","count":1,"tags":[],"pair":[1]})",
       "invalid length 1, expected a sequence of 2 elements for field `pair` at line 1 column 40"},
      {R"({"name":"a","count":1,"tags":[],"pair":[1,"2"]})",
       "invalid type: string, expected f64 for field `pair` at line 1 column 43"},
      {R"([1,2])", "invalid type: sequence, expected a map at line 1 column 1"},
      // Lines count from 1, columns in bytes from 1, on the line of the fault; white space and a
      // byte order mark before a value do not move it.
      {"{\n  \"name\": \"é\",\n  \"count\": true,\n  \"tags\": []\n}",
       "invalid type: boolean `true`, expected u32 for field `count` at line 3 column 12"},
      {"\xEF\xBB\xBF  {\"name\":\"a\"}", "missing field `count` at line 1 column 6"},
      {"[\n]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"\n\n  {\n\"count\":1}", "missing field `name` at line 3 column 3"},
      // Syntax errors: nlohmann's text with its place moved to the end.
      {R"({"name":"a","count":1,"tags":[]} {})", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 34"},
      {"{\"name\":\"\xff\",\"count\":1,\"tags\":[]}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at line 1 column 10"},
      {"{\"name\":\n  x}", "syntax error while parsing value - invalid literal; last read: '\"name\":<U+000A>  x' at line 2 column 3"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"[1e999]", "number overflow parsing '1e999' at line 1 column 2"},
      // A NUL byte is text like any other, not the end of the input.
      {std::string("{\"name\":\"a\",\"count\":1,\"tags\":[]}\0", 33),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 33"},
      {std::string("{\"name\":\"a\",\"count\":1,\"tags\":[]}\0 {}", 36),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 33"},
      {std::string("[1,\0]", 5), "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal at line 1 column 4"},
      {std::string("[\"a\0\"]", 6),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>' at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto s = parse_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

// A fault inside a nested object names the innermost field only, and a reader's own fault that
// quotes outside text gets its field whatever the text says.
TEST(JsonReader, NamesTheInnermostFieldOnce) {
  auto word = [](const json::Value& v) -> Result<std::string> {
    auto text = json::as_text(v);
    if (!text) return text;
    if (*text != "on") return fail(fmt::format("unknown word `{}`, expected `on`", *text));
    return text;
  };
  auto inner = [&](const json::Value& v) -> Result<std::string> {
    json::Reader r(v);
    auto w = r.field("word", word);
    if (auto done = r.finish(); !done) return fail(done.error());
    return w;
  };
  auto outer = [&](const json::Value& v) -> Result<std::string> {
    json::Reader r(v);
    auto w = r.field("inner", inner);
    if (auto done = r.finish(); !done) return fail(done.error());
    return w;
  };
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"inner":{"word":1}})", "invalid type: integer `1`, expected a string for field `word` at line 1 column 18"},
      {R"({"inner":{"word":"off"}})", "unknown word `off`, expected `on` for field `word` at line 1 column 18"},
      {R"({"inner":{"word":"x for field `y"}})",
       "unknown word `x for field `y`, expected `on` for field `word` at line 1 column 18"},
      {R"({"inner":{"word":"`x` for field `y`"}})",
       "unknown word ``x` for field `y``, expected `on` for field `word` at line 1 column 18"},
      {R"({"inner":{}})", "missing field `word` at line 1 column 10"},
      {R"({"inner":5})", "invalid type: integer `5`, expected a map for field `inner` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto read = json::read_text(c.text, outer);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(JsonReader, NulByteAfterAScalarIsRefused) {
  auto v = json::parse(std::string_view("123\0", 4));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 4");
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, '[', ']')));
  std::string objects;
  for (int i = 0; i < json::kMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(json::parse(objects + "1" + std::string(json::kMaxDepth, '}')));

  auto deep = json::parse(nested(json::kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), fmt::format("nested more than {} levels deep at line 1 column {}", json::kMaxDepth, json::kMaxDepth + 1));
  // Far deeper input is refused as quickly, without recursion anywhere.
  auto deeper = json::parse("{\"a\":" + nested(100000, '[', ']') + "}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), fmt::format("nested more than {} levels deep at line 1 column {}", json::kMaxDepth, json::kMaxDepth + 5));
}

// The places survive what readers do with a parsed value: reading it through a reference,
// copying or moving the document. A value built in code, or copied out into a plain `Value`, reads
// with the same texts and no place.
TEST(JsonReader, PlacesFollowTheDocument) {
  const std::string text = R"({"name":"a","count":"3","tags":[]})";
  const std::string expected = "invalid type: string, expected u32 for field `count` at line 1 column 21";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(read_sample(*parsed).error(), expected);

  json::Document copy = *parsed;
  EXPECT_EQ(read_sample(copy).error(), expected);
  json::Document moved = std::move(copy);
  EXPECT_EQ(read_sample(moved).error(), expected);
  std::optional<json::Document> held;
  held = std::move(moved);
  EXPECT_EQ(read_sample(*held).error(), expected);

  const json::Value plain = *parsed;
  EXPECT_EQ(plain, static_cast<const json::Value&>(*parsed));
  EXPECT_EQ(read_sample(plain).error(), "invalid type: string, expected u32 for field `count`");
  EXPECT_EQ(read_sample(json::Value{{"name", "a"}}).error(), "missing field `count`");

  // Turning a document into a plain value keeps the data whole, whichever way it happens.
  const json::Value wrapped = {{"inner", *parsed}};
  EXPECT_EQ(json::dump(wrapped), R"({"inner":{"count":"3","name":"a","tags":[]}})");
  json::Value taken = std::move(*parsed);
  EXPECT_EQ(json::dump(taken), R"({"count":"3","name":"a","tags":[]})");
}

// A document's places are found on the thread that made it, whatever other documents live there.
TEST(JsonReader, PlacesAmongManyDocuments) {
  std::vector<json::Document> documents;
  for (int i = 0; i < 20; ++i) documents.push_back(*json::parse(fmt::format(R"({{"name":"a","count":{}{}}})", std::string(i, ' '), i % 2 ? "true" : "1")));
  for (int i = 0; i < 20; ++i) {
    auto s = read_sample(documents[i]);
    ASSERT_FALSE(s);
    if (i % 2) EXPECT_EQ(s.error(), fmt::format("invalid type: boolean `true`, expected u32 for field `count` at line 1 column {}", 21 + i));
    else EXPECT_EQ(s.error(), "missing field `tags` at line 1 column 1");
  }
}

TEST(JsonReader, IntegerRangesByForm) {
  struct Case {
    const char* text;
    bool i64_ok;
    bool u64_ok;
    bool u8_ok;
  };
  const Case cases[] = {
      {"255", true, true, true},
      {"256", true, true, false},
      {"-1", true, false, false},
      {"12.0", false, false, false},
      {"1e2", false, false, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"-9223372036854775808", true, false, false},
      {"18446744073709551615", false, true, false},
      // Zero with a sign is zero.
      {"-0", true, true, true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::as_i64(*v).has_value(), c.i64_ok) << c.text;
    EXPECT_EQ(json::as_u64(*v).has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(json::as_u8(*v).has_value(), c.u8_ok) << c.text;
  }
  // A value built in code from a signed type reads by its value too.
  EXPECT_EQ(json::as_u32(json::Value(7)), 7u);
  EXPECT_EQ(json::as_u8(json::Value(int64_t{255})), uint8_t{255});
  EXPECT_FALSE(json::as_u8(json::Value(256)));
  EXPECT_FALSE(json::as_u64(json::Value(-1)));
  EXPECT_EQ(*json::as_f64(*json::parse("3")), 3.0);
}

TEST(JsonWriter, CompactUnescapedAndNeverThrows) {
  json::Ordered o;
  o["z"] = "東京";
  o["a"] = 1;
  EXPECT_EQ(json::dump(o), R"({"z":"東京","a":1})");
  json::Value v;
  v["z"] = "é";
  v["a"] = std::string("bad\xff");
  EXPECT_EQ(json::dump(v), "{\"a\":\"bad\xEF\xBF\xBD\",\"z\":\"é\"}");
}

}  // namespace
}  // namespace ordovane
