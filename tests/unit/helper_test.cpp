#include "agent/helper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "fakes/fake_helper_script.h"
#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kContext = R"({"appName":"Mail","idleSeconds":1})";

// Every test runs against the fake helper that the build puts next to the test executable.
class HelperTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fakes::FakeHelperScript script_{dir_ / "script.json"};

  std::vector<json> records(const std::string& name = "record.jsonl") const {
    std::vector<json> out;
    auto text = files::read_all(dir_ / name);
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  std::string record_path() const { return (dir_ / "record.jsonl").string(); }
};

TEST_F(HelperTest, FailureTexts) {
  auto helper_path = [](const std::filesystem::path& d) { return (d / "ordovane-helper").string(); };

  // Nothing next to the executable: nothing is started, the full path is named.
  testing::TempDir empty;
  auto missing = helper::get_context({.dir = empty.path()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ordovane-helper not found next to executable: " + helper_path(empty.path()));

  // A file that cannot be run.
  testing::TempDir plain;
  testing::write_file(plain / "ordovane-helper", "#!/bin/sh\necho {}\n");
  auto not_executable = helper::get_context({.dir = plain.path()});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(),
            "failed to run " + helper_path(plain.path()) + ": Permission denied (os error 13)");

  struct Case {
    const char* name;
    json entry;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stderr line is the error", {{"stderr", "window server gone\n"}, {"exit", 2}}, "window server gone"},
      {"stderr trimmed of Unicode blanks", {{"stderr", "\u3000 no access \n"}, {"exit", 1}}, "no access"},
      {"empty stderr names the status", {{"exit", 3}}, "helper exited with exit status: 3"},
      {"blank stderr counts as empty", {{"stderr", " \n"}, {"exit", 3}}, "helper exited with exit status: 3"},
      {"killed", {{"signal", 9}}, "helper exited with signal: 9 (SIGKILL)"},
      {"killed with stderr", {{"stderr", "dying\n"}, {"signal", 15}}, "dying"},
      {"stdout ignored on failure", {{"stdout", kContext}, {"exit", 1}}, "helper exited with exit status: 1"},
  };
  for (const auto& c : cases) {
    script_.answer("context", c.entry);
    auto r = helper::get_context();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }

  // Empty and malformed answers are the reader's to refuse, at the place where reading stopped.
  const std::pair<std::string, std::string> unreadable[] = {
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"   \n", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"{\"appName\":", "unexpected end of input; expected '[', '{', or a literal at line 1 column 12"},
      {"not json", "invalid literal; last read: 'no' at line 1 column 2"},
  };
  for (const auto& [out, error] : unreadable) {
    script_.answer_text("context", out);
    auto r = helper::get_context();
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error(), "invalid context output: syntax error while parsing value - " + error);
  }
}

TEST_F(HelperTest, HungOrFloodingHelperIsKilled) {
  script_.answer("context", {{"stdout", kContext}, {"sleepMs", 60000}});
  auto r = helper::get_context({.timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "helper did not complete: timed out after 200 ms");

  script_.answer("icon", {{"stdout", R"({"png":null})"}, {"padStdout", process::kMaxOutput}});
  auto flood = helper::icon("com.example.mail");
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error(), "helper did not complete: output over its limit of 64 MiB");

  EXPECT_EQ(helper::timeout_for("context"), 15s);
  EXPECT_EQ(helper::timeout_for("llm-status"), 15s);
  EXPECT_EQ(helper::timeout_for("running-apps"), 15s);
  EXPECT_EQ(helper::timeout_for("icon"), 15s);
  EXPECT_EQ(helper::timeout_for("classify"), 60s);
  EXPECT_EQ(helper::timeout_for("ocr"), 60s);
}

TEST_F(HelperTest, HelperThatExitsBeforeReadingItsInput) {
  script_.answer("classify", {{"readStdin", false}, {"stdout", R"({"available":false})"}});
  helper::ClassifyInput input{"Mail", std::nullopt, std::nullopt, std::string(1 << 20, 'x')};
  auto r = helper::classify(input);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to write helper stdin: Broken pipe")) << r.error();
  // Still here, and the next question works.
  script_.answer_text("context", kContext);
  EXPECT_TRUE(helper::get_context());
}

TEST_F(HelperTest, LargeOutputsOnBothPipesAndLargeInput) {
  // Standard error fills first: reading standard output to its end before it would stall the fake.
  script_.answer("classify", {{"stdout", R"({"available":true,"category":"mail"})"},
                              {"padStdout", 4 << 20},
                              {"padStderr", 4 << 20},
                              {"record", record_path()}});
  helper::ClassifyInput input{"Mail", "Inbox", "example.com", std::string(2 << 20, 'y')};
  auto r = helper::classify(input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->category, "mail");
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["stdin"].get<std::string>(), *helper::write_classify_input(input));
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST_F(HelperTest, ContextAnswers) {
  struct Case {
    const char* name;
    std::string stdout_text;
    std::string raw_tail;  // bytes written after the text, as they are
    helper::HelperContext expected;
  };
  const std::vector<Case> cases = {
      {"all fields",
       R"({"appName":"Safari","bundleId":"com.example.safari","windowTitle":"Docs","windowId":12,)"
       R"("url":"https://example.com/a","idleSeconds":2.5})",
       "",
       {"Safari", "com.example.safari", "Docs", 12u, "https://example.com/a", 2.5}},
      {"trimmed, Unicode blanks too", "\n  " + kContext + "\n\u3000", "", {"Mail", {}, {}, {}, {}, 1.0}},
      {"null optionals", R"({"appName":"A","bundleId":null,"windowId":null,"url":null,"idleSeconds":30})", "",
       {"A", {}, {}, {}, {}, 30.0}},
      {"windowId bounds", R"({"appName":"A","windowId":4294967295,"idleSeconds":0})", "",
       {"A", {}, {}, 4294967295u, {}, 0}},
      {"unknown keys skipped, nested too",
       R"({"extra":{"deep":[1,{"x":null}]},"appName":"A","AppName":5,"idleSeconds":0,"more":[[]]})", "",
       {"A", {}, {}, {}, {}, 0}},
      {"invalid UTF-8 becomes U+FFFD", R"({"appName":"A)", "\xff\xc3\",\"idleSeconds\":0}",
       {"A\uFFFD\uFFFD", {}, {}, {}, {}, 0}},
  };
  for (const auto& c : cases) {
    json entry = {{"stdout", c.stdout_text}, {"stderr", "ignored on success"}};
    if (!c.raw_tail.empty()) entry["stdoutHex"] = hex(c.raw_tail);
    script_.answer("context", entry);
    auto r = helper::get_context();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST_F(HelperTest, UnreadableAnswers) {
  struct Case {
    const char* subcommand;
    std::string stdout_text;
    std::string expected;  // exact, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"context", R"({"appName":"A","windowId":12.0,"idleSeconds":0})",
       "invalid context output: invalid type: floating point `12.0`, expected u32 for field `windowId` at line 1 column 27"},
      {"context", R"({"appName":"A","windowId":-1,"idleSeconds":0})",
       "invalid context output: invalid value: integer `-1`, expected u32 for field `windowId` at line 1 column 27"},
      {"context", R"({"appName":"A","windowId":4294967296,"idleSeconds":0})",
       "invalid context output: invalid value: integer `4294967296`, expected u32 for field `windowId` at line 1 column 27"},
      {"context", R"({"windowTitle":"x"})", "invalid context output: missing field `appName` at line 1 column 1"},
      {"context", R"({"appName":"A"})", "invalid context output: missing field `idleSeconds` at line 1 column 1"},
      {"context", R"({"appName":null,"idleSeconds":0})",
       "invalid context output: invalid type: null, expected a string for field `appName` at line 1 column 12"},
      {"context", R"({"appName":"A","idleSeconds":"1"})",
       "invalid context output: invalid type: string, expected f64 for field `idleSeconds` at line 1 column 30"},
      {"context", R"({"appName":"A","appName":"B","idleSeconds":0})",
       "invalid context output: duplicate field `appName` at line 1 column 16"},
      {"context", R"({"appName":"A","extra":{"k":1,"k":2},"idleSeconds":0})",
       "invalid context output: duplicate field `k` at line 1 column 31"},
      {"context", kContext + " " + kContext,
       "invalid context output: syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 36"},
      {"context", kContext + "x", "invalid context output: syntax error while parsing value - invalid literal; last read: '1}x'; expected end of input at line 1 column 35"},
      {"context", "[]", "invalid context output: invalid type: sequence, expected a map at line 1 column 1"},
      {"classify", R"({"category":"mail"})", "invalid classify output: missing field `available` at line 1 column 1"},
      {"classify", R"({"available":true,"piiTerms":[{"text":"Bob"}]})",
       "invalid classify output: missing field `kind` at line 1 column 31"},
      {"classify", R"({"available":true,"keywords":"mail"})",
       "invalid classify output: invalid type: string, expected a sequence for field `keywords` at line 1 column 30"},
      {"llm-status", R"({"reason":"none"})", "invalid llm-status output: missing field `available` at line 1 column 1"},
      {"running-apps", R"({"name":"A","bundleId":"a"})",
       "invalid running-apps output: invalid type: map, expected a sequence at line 1 column 1"},
      {"running-apps", R"([{"name":"A","bundleId":"a"},{"name":"B"}])",
       "invalid running-apps output: missing field `bundleId` at line 1 column 30"},
      {"icon", R"({"png":1})", "invalid icon output: invalid type: integer `1`, expected a string for field `png` at line 1 column 8"},
      {"ocr", R"({"avgConfidence":0.9,"width":10,"height":10})", "invalid ocr output: missing field `lines` at line 1 column 1"},
      {"ocr", R"({"lines":[],"avgConfidence":0.9,"width":10,"height":10,"entities":null})",
       "invalid ocr output: invalid type: null, expected a sequence for field `entities` at line 1 column 67"},
      {"ocr", R"({"lines":[{"text":"a","confidence":1,"box":[0,0,1]}],"avgConfidence":1,"width":1,"height":1})",
       "invalid ocr output: invalid length 3, expected a sequence of 4 elements for field `box` at line 1 column 44"},
      {"ocr", R"({"lines":[{"text":"a","confidence":1,"box":[0,0,1,1,1]}],"avgConfidence":1,"width":1,"height":1})",
       "invalid ocr output: invalid length 5, expected a sequence of 4 elements for field `box` at line 1 column 44"},
      {"ocr", R"({"lines":[{"text":"a","confidence":1,"box":[0,0,"1",1]}],"avgConfidence":1,"width":1,"height":1})",
       "invalid ocr output: invalid type: string, expected f64 for field `box` at line 1 column 49"},
      {"ocr", R"({"lines":[],"avgConfidence":1,"width":1.5,"height":1})",
       "invalid ocr output: invalid type: floating point `1.5`, expected u32 for field `width` at line 1 column 39"},
      {"ocr", R"({"lines":[],"avgConfidence":1,"width":1,"height":1,"entities":[{"kind":"person"}]})",
       "invalid ocr output: missing field `text` at line 1 column 64"},
  };
  for (const auto& c : cases) {
    script_.answer_text(c.subcommand, c.stdout_text);
    Result<void> outcome;
    std::string sub = c.subcommand;
    auto keep = [&](const auto& r) { outcome = r ? Result<void>() : Result<void>(fail(r.error())); };
    if (sub == "context") keep(helper::get_context());
    if (sub == "classify") keep(helper::classify({"A", {}, {}, "t"}));
    if (sub == "llm-status") keep(helper::llm_status());
    if (sub == "running-apps") keep(helper::running_apps());
    if (sub == "icon") keep(helper::icon("com.example.a"));
    if (sub == "ocr") keep(helper::ocr());
    ASSERT_FALSE(outcome) << c.stdout_text;
    if (c.expected.ends_with("…")) {
      std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), c.expected) << c.stdout_text;
    }
  }
}

TEST_F(HelperTest, TypedAnswersAndTheirArguments) {
  const std::string rec = record_path();
  script_.set({
      {"classify",
       {{"record", rec},
        {"stdout", R"({"available":true,"category":"dev","taskLabel":"review","keywords":["pr","diff"],)"
                   R"("piiTerms":[{"text":"山田","kind":"person"}],"unknown":{"a":[1]}})"}}},
      {"llm-status", {{"record", rec}, {"stdout", R"({"available":false})"}}},
      {"running-apps", {{"record", rec}, {"stdout", R"([{"name":"Mail","bundleId":"com.example.mail","pid":3}])"}}},
      {"icon", {{"record", rec}, {"stdout", R"({"png":null})"}}},
      {"ocr",
       {{"record", rec},
        {"stdout", R"({"lines":[{"text":"Hello","confidence":0.9,"box":[0.1,0.2,0.5,0.05]}],)"
                   R"("avgConfidence":0.9,"width":800,"height":600})"}}},
      {"context", {{"record", rec}, {"stdout", kContext}}},
  });

  helper::ClassifyInput input{"Mail", std::nullopt, "例え.jp", "こんにちは \"x\"\n\t\u00e9"};
  auto c = helper::classify(input);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, (helper::LlmClassification{true, {}, "dev", "review", std::vector<std::string>{"pr", "diff"},
                                           std::vector<helper::PiiTerm>{{"山田", "person"}}}));
  auto status = helper::llm_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (helper::LlmStatus{false, std::nullopt}));
  auto apps = helper::running_apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, (std::vector<helper::RunningApp>{{"Mail", "com.example.mail"}}));
  auto icon = helper::icon("com.example.mail");
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_FALSE(icon->png);
  auto with_window = helper::ocr(12);
  ASSERT_TRUE(with_window) << with_window.error();
  EXPECT_EQ(with_window->lines, (std::vector<helper::OcrLine>{{"Hello", 0.9, {0.1, 0.2, 0.5, 0.05}}}));
  EXPECT_EQ(with_window->width, 800u);
  EXPECT_TRUE(with_window->entities.empty());
  ASSERT_TRUE(helper::ocr());
  ASSERT_TRUE(helper::get_context());

  auto r = records();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0]["args"], json::array({"classify"}));
  // Exactly the compact question: key order, null for absent, non-ASCII as UTF-8, no line feed.
  EXPECT_EQ(r[0]["stdin"].get<std::string>(),
            R"({"appName":"Mail","windowTitle":null,"domain":"例え.jp","text":"こんにちは \"x\"\n\té"})");
  EXPECT_TRUE(r[0]["stdinPipe"].get<bool>());
  EXPECT_EQ(r[1]["args"], json::array({"llm-status"}));
  EXPECT_EQ(r[2]["args"], json::array({"running-apps"}));
  EXPECT_EQ(r[3]["args"], json::array({"icon", "com.example.mail"}));
  EXPECT_EQ(r[4]["args"], json::array({"ocr", "12"}));
  EXPECT_EQ(r[5]["args"], json::array({"ocr"}));
  // Questions without input get the null device, not an open pipe.
  EXPECT_EQ(r[6]["args"], json::array({"context"}));
  EXPECT_FALSE(r[6]["stdinPipe"].get<bool>());
  EXPECT_EQ(r[6]["stdin"].get<std::string>(), "");

  // OCR entities when given.
  script_.answer_text("ocr", R"({"lines":[],"avgConfidence":0,"width":0,"height":0,)"
                             R"("entities":[{"text":"Bob","kind":"person","score":1}]})");
  auto entities = helper::ocr();
  ASSERT_TRUE(entities) << entities.error();
  EXPECT_EQ(entities->entities, (std::vector<helper::OcrEntity>{{"Bob", "person"}}));
}

TEST(HelperWrite, ClassifyInputAndModelStatus) {
  EXPECT_EQ(*helper::write_classify_input({"A", "T", "d.example", ""}),
            R"({"appName":"A","windowTitle":"T","domain":"d.example","text":""})");
  EXPECT_EQ(helper::write_llm_status({false, std::nullopt}), R"({"available":false,"reason":null})");
  EXPECT_EQ(helper::write_llm_status({true, "モデル準備中"}), R"({"available":true,"reason":"モデル準備中"})");
}

TEST_F(HelperTest, ConcurrentQuestionsEachGetTheirOwnAnswer) {
  // Each fake answers with its own process id and stays up long enough for the runs to overlap.
  script_.answer("context", {{"stdout", R"({"appName":"app-${pid}","idleSeconds":0})"},
                             {"sleepMs", 100},
                             {"record", record_path()}});
  constexpr int kThreads = 8;
  std::vector<Result<helper::HelperContext>> results(kThreads, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&results, i] { results[i] = helper::get_context(); });
  }
  std::set<std::string> names;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    names.insert(r->app_name);
  }
  std::set<std::string> recorded;
  for (const auto& rec : records()) recorded.insert("app-" + std::to_string(rec["pid"].get<int>()));
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(names, recorded);
}

// ---- Line selection ------------------------------------------------------------------------------

helper::OcrLine line(std::string text, double confidence, double x, double y, double w = 0.5, double h = 0) {
  return {std::move(text), confidence, {x, y, w, h}};
}

TEST(OcrSelection, FilterAndOrder) {
  // A main-content line (ends right of the left column) and a left-column line, both centred at 0.5.
  auto main = [](std::string t, double c = 0.9) { return line(std::move(t), c, 0.3, 0.5); };
  auto left = [](std::string t, double c = 0.9) { return line(std::move(t), c, 0.0, 0.5, 0.1); };
  struct Case {
    const char* name;
    std::vector<helper::OcrLine> lines;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"nothing passes", {main("faint", 0.1), line("edge", 0.9, 0.3, 0.99)}, {}},
      {"confidence boundary", {main("kept", 0.35), main("dropped", 0.3499)}, {"kept"}},
      {"vertical band boundaries",
       {line("top", 0.9, 0.3, 0.04), line("bottom", 0.9, 0.3, 0.94), line("above", 0.9, 0.3, 0.0399),
        line("below", 0.9, 0.3, 0.9401)},
       {"top", "bottom"}},
      {"centre uses half the height", {line("tall", 0.9, 0.3, 0.0, 0.5, 0.1), line("low", 0.9, 0.3, 0.9, 0.5, 0.1)},
       {"tall"}},
      {"three main lines send the column last",
       {main("1"), left("2"), main("3"), left("4"), main("5")},
       {"1", "3", "5", "2", "4"}},
      {"two main lines keep the helper's order", {left("1"), main("2"), left("3"), main("4")}, {"1", "2", "3", "4"}},
      {"all in the left column", {left("1"), left("2"), left("3")}, {"1", "2", "3"}},
      {"ending exactly at the edge is main",
       {left("L"), line("edge", 0.9, 0.28, 0.5, 0.0), main("m1"), main("m2")},
       {"edge", "m1", "m2", "L"}},
      {"dropped lines do not count as main",
       {main("1"), left("2"), main("3"), main("faint", 0.1)},
       {"1", "2", "3"}},
      {"empty texts are kept", {main("a"), main(""), main("b")}, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    helper::OcrOutput output{c.lines, 0.5, 100, 100, {}};
    auto r = output.recognized();
    std::vector<std::string> texts;
    std::string joined;
    for (const auto& l : r.lines) {
      if (!texts.empty()) joined += '\n';
      joined += l.text;
      texts.push_back(l.text);
    }
    EXPECT_EQ(texts, c.expected) << c.name;
    EXPECT_EQ(r.text, joined) << c.name;
    EXPECT_EQ(r.line_count, c.expected.size()) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(r.mean_confidence, 0.0) << c.name;
    }
  }
}

TEST(OcrSelection, TextCountAndMean) {
  helper::OcrOutput output{{line(" a ", 0.5, 0.3, 0.5), line("", 0.75, 0.3, 0.5), line("b", 1.0, 0.3, 0.5),
                            line("gone", 0.2, 0.3, 0.5)},
                           0.1,
                           1,
                           1,
                           {}};
  auto r = output.recognized();
  EXPECT_EQ(r.text, " a \n\nb");
  EXPECT_EQ(r.line_count, 3u);
  EXPECT_DOUBLE_EQ(r.mean_confidence, 0.75);
  EXPECT_EQ(r.lines, (std::vector<helper::RecognizedLine>{{" a ", 0.5}, {"", 0.75}, {"b", 1.0}}));
}

}  // namespace
}  // namespace ordovane
