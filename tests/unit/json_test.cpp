#include "common/json.h"

#include <gtest/gtest.h>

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

TEST(JsonReader, Refuses) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b","count":1,"tags":[]})", "duplicate field `name`"},
      // A repeated key is refused anywhere, even inside an unknown value that is skipped.
      {R"({"name":"a","count":1,"tags":[],"extra":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":null,"count":1,"tags":[]})", "invalid type: null"},
      {R"({"name":"a","count":12.0,"tags":[]})", "floating point"},
      {R"({"name":"a","count":-1,"tags":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296,"tags":[]})", "expected u32"},
      {R"({"name":"a","count":"3","tags":[]})", "invalid type: string"},
      {R"({"name":"a","count":1,"tags":[1]})", "invalid type: integer `1`"},
      {R"({"name":"a","count":1,"tags":[],"pair":[1]})", "invalid length 1"},
      {R"({"name":"a","count":1,"tags":[],"pair":[1,2,3]})", "invalid length 3"},
      {R"({"name":"a","count":1,"tags":[]} {})", "parse error"},
      {R"({"name":"a","count":1,"tags":[]} x)", "parse error"},
      {"{\"name\":\"\xff\",\"count\":1,\"tags\":[]}", "parse error"},
      {R"([1,2])", "invalid type: sequence"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto s = parse_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.text << " gave: " << s.error();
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
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::as_i64(*v).has_value(), c.i64_ok) << c.text;
    EXPECT_EQ(json::as_u64(*v).has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(json::as_u8(*v).has_value(), c.u8_ok) << c.text;
  }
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
