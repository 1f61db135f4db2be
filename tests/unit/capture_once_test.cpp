#include "shell/capture_once.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/policy.h"
#include "agent_access.h"
#include "common/time.h"
#include "fakes/fake_helper_script.h"
#include "test_support.h"

namespace ordovane {
namespace {

using nlohmann::json;
using shell::CaptureResult;

constexpr const char* kContext =
    R"({"appName":"Pages","bundleId":"com.apple.iWork.Pages","windowTitle":"見積書","windowId":4242,)"
    R"("url":"https://www.Example.COM:8443/quote?id=1","idleSeconds":2.5})";
// Two usable lines (the third is unsure, the fourth sits in the title bar), one with an address.
constexpr const char* kOcr = R"({"lines":[)"
                             R"({"text":"見積書 第3版","confidence":0.9,"box":[0.3,0.1,0.4,0.05]},)"
                             R"({"text":"連絡先 taro@example.com","confidence":0.6,"box":[0.3,0.2,0.5,0.05]},)"
                             R"({"text":"unsure","confidence":0.2,"box":[0.3,0.3,0.5,0.05]},)"
                             R"({"text":"title bar","confidence":0.99,"box":[0.3,0.0,0.5,0.02]}],)"
                             R"("avgConfidence":0.7,"width":800,"height":600})";

std::vector<json> recorded_runs(const std::filesystem::path& record) {
  std::vector<json> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
  return runs;
}

class CaptureOnceTest : public ::testing::Test {
 protected:
  void answer(const std::string& subcommand, json entry) {
    entry["record"] = record_.string();
    script_.answer(subcommand, entry);
  }
  std::vector<std::string> subcommands() {
    std::vector<std::string> out;
    for (const auto& run : recorded_runs(record_)) {
      std::string args;
      for (const auto& a : run["args"]) args += (args.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(args);
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path record_ = dir_ / "runs.jsonl";
  fakes::FakeHelperScript script_{dir_ / "script.json"};
};

CaptureResult sample() {
  CaptureResult r;
  r.active_window = {"Pages", std::nullopt};
  r.url = std::nullopt;
  r.domain = std::nullopt;
  r.idle_seconds = 3;
  r.ocr_text = "見積書\n\"引用\"";
  r.masked_text = "見積書";
  r.pii_detected = false;
  r.category = "document";
  r.task_label = "資料作成";
  r.keywords = {};
  r.confidence = 0;
  r.engine = "rule-based";
  r.ocr_line_count = 0;
  return r;
}

TEST(CaptureResultJson, PrettyAndCompactForms) {
  auto r = sample();
  EXPECT_EQ(shell::to_pretty_json(r), R"({
  "activeWindow": {
    "appName": "Pages",
    "windowTitle": null
  },
  "url": null,
  "domain": null,
  "idleSeconds": 3.0,
  "ocrText": "見積書\n\"引用\"",
  "maskedText": "見積書",
  "piiDetected": false,
  "category": "document",
  "taskLabel": "資料作成",
  "keywords": [],
  "confidence": 0.0,
  "engine": "rule-based",
  "ocrLineCount": 0
})");
  EXPECT_EQ(shell::to_compact_json(r),
            R"({"activeWindow":{"appName":"Pages","windowTitle":null},"url":null,"domain":null,"idleSeconds":3.0,)"
            R"("ocrText":"見積書\n\"引用\"","maskedText":"見積書","piiDetected":false,"category":"document",)"
            R"("taskLabel":"資料作成","keywords":[],"confidence":0.0,"engine":"rule-based","ocrLineCount":0})");

  r.active_window.window_title = "a";
  r.url = "https://x.test/";
  r.domain = "";
  r.keywords = {"見積", "AI"};
  r.confidence = 0.1 + 0.2;
  r.ocr_line_count = 12;
  r.masked_text = "bad\xff";
  EXPECT_EQ(shell::to_pretty_json(r), R"({
  "activeWindow": {
    "appName": "Pages",
    "windowTitle": "a"
  },
  "url": "https://x.test/",
  "domain": "",
  "idleSeconds": 3.0,
  "ocrText": "見積書\n\"引用\"",
  "maskedText": "bad�",
  "piiDetected": false,
  "category": "document",
  "taskLabel": "資料作成",
  "keywords": [
    "見積",
    "AI"
  ],
  "confidence": 0.30000000000000004,
  "engine": "rule-based",
  "ocrLineCount": 12
})");
}

TEST_F(CaptureOnceTest, ContextOcrMaskingAndClassification) {
  answer("context", {{"stdout", kContext}});
  answer("ocr", {{"stdout", kOcr}});
  answer("classify", {{"stdout", R"({"available":false,"reason":"no model"})"}});

  auto captured = shell::capture_once();
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"context", "ocr 4242", "classify"}));
  EXPECT_EQ(captured->active_window, (shell::ActiveWindowInfo{"Pages", "見積書"}));
  EXPECT_EQ(captured->url, "https://www.Example.COM:8443/quote?id=1");
  EXPECT_EQ(captured->domain, "example.com");
  EXPECT_EQ(captured->idle_seconds, 2.5);
  EXPECT_EQ(captured->ocr_text, "見積書 第3版\n連絡先 taro@example.com");
  EXPECT_EQ(captured->masked_text, "見積書 第3版\n連絡先 [EMAIL]");
  EXPECT_TRUE(captured->pii_detected);
  EXPECT_EQ(captured->category, "document");
  EXPECT_EQ(captured->task_label, "資料作成");
  // "AI" comes from the mask's own "[EMAIL]": keywords are read from the masked text.
  EXPECT_EQ(captured->keywords, (std::vector<std::string>{"AI", "見積"}));
  EXPECT_EQ(captured->confidence, 0.75);
  EXPECT_EQ(captured->engine, "rule-based");
  EXPECT_EQ(captured->ocr_line_count, 2u);

  // The model's answer wins when it has one; it is asked with the masked text.
  answer("classify", {{"stdout", R"({"available":true,"category":"sales","taskLabel":"見積作成","keywords":["k"]})"}});
  captured = shell::capture_once();
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_EQ(captured->engine, "on-device-llm");
  EXPECT_EQ(captured->category, "sales");
  EXPECT_EQ(captured->keywords, (std::vector<std::string>{"k"}));
  auto runs = recorded_runs(record_);
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs.back()["stdin"].get<std::string>().find("[EMAIL]"), std::string::npos);
  EXPECT_EQ(runs.back()["stdin"].get<std::string>().find("taro@"), std::string::npos);
}

TEST_F(CaptureOnceTest, ContextWithoutWindowOrAddressAndNoUsableLine) {
  answer("context", {{"stdout", R"({"appName":"Finder","idleSeconds":0})"}});
  answer("ocr", {{"stdout", R"({"lines":[{"text":"x","confidence":0.1,"box":[0,0.5,1,0.1]}],)"
                             R"("avgConfidence":0.1,"width":1,"height":1})"}});
  answer("classify", {{"exit", 1}});
  auto captured = shell::capture_once();
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"context", "ocr", "classify"}));
  EXPECT_EQ(captured->url, std::nullopt);
  EXPECT_EQ(captured->domain, std::nullopt);
  EXPECT_EQ(captured->active_window.window_title, std::nullopt);
  EXPECT_EQ(captured->ocr_text, "");
  EXPECT_EQ(captured->masked_text, "");
  EXPECT_FALSE(captured->pii_detected);
  EXPECT_EQ(captured->confidence, 0.0);
  EXPECT_EQ(captured->ocr_line_count, 0u);
  EXPECT_EQ(captured->engine, "rule-based");
}

std::string error_of(const Result<CaptureResult>& r) { return r ? "(a result)" : r.error(); }

TEST_F(CaptureOnceTest, Failures) {
  answer("context", {{"stderr", " no front window \n"}, {"exit", 2}});
  answer("ocr", {{"stdout", kOcr}});
  EXPECT_EQ(error_of(shell::capture_once()), "no front window");
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"context"}));

  answer("context", {{"stdout", R"({"appName":"Pages"})"}});
  EXPECT_TRUE(error_of(shell::capture_once()).starts_with("invalid context output: missing field `idleSeconds`"));

  answer("context", {{"stdout", kContext}});
  answer("ocr", {{"exit", 5}});
  EXPECT_EQ(error_of(shell::capture_once()), "helper exited with exit status: 5");

  answer("ocr", {{"stdout", R"({"lines":[]})"}});
  auto bad = shell::capture_once();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid ocr output: missing field `avgConfidence`")) << bad.error();
}

class Agents {
 public:
  std::shared_ptr<agent::Agent> make(std::string processing_mode) {
    auto queue = queue::Queue::open_in_memory();
    auto a = agent::Agent::create("https://api.test", std::move(*queue), std::nullopt, clock_);
    agent::TestAccess::with_inner(*a, [&](agent::TestAccess::Inner& in) {
      in.policy.processing_mode = processing_mode;
      return 0;
    });
    return a;
  }

 private:
  time::ManualClock clock_{time::TimePoint{}};
};

TEST_F(CaptureOnceTest, CollectRealContextInCloudMode) {
  answer("context", {{"stdout", kContext}});
  answer("ocr", {{"stdout", kOcr}});
  answer("classify", {{"stdout", R"({"available":false})"}});
  Agents agents;
  int recorded = 0;
  auto record_once = [&]() -> Result<void> {
    ++recorded;
    return {};
  };

  auto cloud = shell::collect_real_context(*agents.make("cloud_image_ocr"), record_once);
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"context"}));
  EXPECT_EQ(shell::to_compact_json(*cloud),
            R"({"activeWindow":{"appName":"Pages","windowTitle":"見積書"},"url":null,"domain":null,)"
            R"("idleSeconds":2.5,"ocrText":"","maskedText":"","piiDetected":false,"category":"other",)"
            R"("taskLabel":"クラウドOCR処理待ち","keywords":[],"confidence":0.0,"engine":"cloud-image-ocr",)"
            R"("ocrLineCount":0})");

  // A failed recording answers with its own text and never asks the helper.
  std::filesystem::remove(record_);
  auto refused = shell::collect_real_context(*agents.make("cloud_image_ocr"),
                                             [] { return Result<void>(fail("画像収集が許可されていません")); });
  EXPECT_EQ(error_of(refused), "画像収集が許可されていません");
  EXPECT_TRUE(subcommands().empty());

  // Any other spelling is the ordinary capture.
  for (const char* mode : {"", "CLOUD_IMAGE_OCR", "cloud_image_ocr ", "local"}) {
    std::filesystem::remove(record_);
    auto local = shell::collect_real_context(*agents.make(mode), record_once);
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ(local->engine, "rule-based") << mode;
    EXPECT_EQ(subcommands(), (std::vector<std::string>{"context", "ocr 4242", "classify"})) << mode;
  }
  EXPECT_EQ(recorded, 1);
}

}  // namespace
}  // namespace ordovane
