#include "agent/classify.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/files.h"
#include "fakes/fake_helper_script.h"
#include "test_support.h"

namespace ordovane {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using std::nullopt;

classify::AskModel failing_model() {
  return [](const helper::ClassifyInput&) -> Result<helper::LlmClassification> { return fail("no model"); };
}

classify::AskModel answering(helper::LlmClassification answer, std::vector<helper::ClassifyInput>* asked = nullptr) {
  return [answer, asked](const helper::ClassifyInput& input) -> Result<helper::LlmClassification> {
    if (asked != nullptr) asked->push_back(input);
    return answer;
  };
}

helper::LlmClassification model_answer(bool available, std::optional<std::string> category,
                                       std::optional<std::string> label) {
  helper::LlmClassification a;
  a.available = available;
  a.category = std::move(category);
  a.task_label = std::move(label);
  return a;
}

TEST(Classify, RulePrecedence) {
  struct Case {
    std::string app;
    std::optional<std::string> title;
    std::optional<std::string> domain;
    std::string category;
  };
  const std::vector<Case> cases = {
      // AI services come before the application table, AI applications before the rest.
      {"Slack", nullopt, "claude.ai", "ai_usage"},
      {"Google Chrome", nullopt, "www.perplexity.ai", "ai_usage"},
      {"Google Chrome", nullopt, "CHAT.OPENAI.COM", "ai_usage"},
      {"ChatGPT", nullopt, nullopt, "ai_usage"},
      // Equality only: "ChatGPT Helper" falls through to the substring "chat".
      {"ChatGPT Helper", nullopt, nullopt, "chat"},
      // The application table comes before the web-service table.
      {"Slack", nullopt, "github.com", "chat"},
      {"SLACK", nullopt, nullopt, "chat"},
      {"zoom.us", nullopt, nullopt, "meeting"},
      {"メッセージ", nullopt, nullopt, "chat"},
      {"Microsoft Excel", "Inbox - Mail", nullopt, "spreadsheet"},
      // Web services, subdomains included, and only after a dot.
      {"Google Chrome", nullopt, "mail.google.com", "mail"},
      {"Google Chrome", nullopt, "myteam.atlassian.net", "business_system"},
      {"Google Chrome", nullopt, "docs.google.com", "document"},
      {"Google Chrome", nullopt, "sheets.google.com", "spreadsheet"},
      {"Google Chrome", nullopt, "console.aws.amazon.com", "development"},
      {"Google Chrome", nullopt, "notatlassian.net", "research"},
      // Substring rules, in order.
      {"Google Chrome", nullopt, "mail.google.co.jp", "mail"},
      {"Google Chrome", "Inbox (3) - Mail", nullopt, "mail"},
      {"Zoom Workplace", nullopt, nullopt, "meeting"},
      {"Microsoft Teams (work or school)", nullopt, nullopt, "meeting"},
      {"Firefox", "Weekly meeting notes", nullopt, "meeting"},
      {"Google Docs", nullopt, nullopt, "document"},
      {"Firefox", "Notion – Roadmap", "example.com", "document"},
      {"Visual Studio Code", nullopt, nullopt, "development"},
      {"Cursor Nightly", nullopt, nullopt, "development"},
      // Any other domain is research; nothing at all is other.
      {"Safari", nullopt, "example.org", "research"},
      {"Safari", nullopt, nullopt, "other"},
      {"Safari", nullopt, "", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify::rule_based(c.app, c.title, c.domain), c.category) << c.app << " / " << c.domain.value_or("-");
    auto r = classify::classify(c.app, c.title, c.domain, "", failing_model());
    EXPECT_EQ(r.category, c.category) << c.app;
    EXPECT_EQ(r.task_label, classify::task_label(c.category));
    EXPECT_EQ(r.engine, "rule-based");
    EXPECT_FALSE(r.llm);
    EXPECT_TRUE(r.pii_terms.empty());
  }
}

TEST(Classify, TaskLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"mail", "メール対応"},        {"chat", "チャット"},       {"meeting", "会議"},
      {"document", "資料作成"},      {"research", "調査"},       {"ai_usage", "AI活用"},
      {"spreadsheet", "表計算"},     {"development", "開発"},   {"business_system", "業務システム操作"},
      {"other", "その他業務"},       {"Mail", "その他業務"},    {"", "その他業務"},
  };
  for (const auto& [category, label] : cases) EXPECT_EQ(classify::task_label(category), label) << category;
}

TEST(Classify, Keywords) {
  const std::pair<std::string, Strings> cases[] = {
      // List order, not text order; at most five.
      {"AIでMVPとROIを分析しOCRも", {"MVP", "OCR", "AI", "ROI", "分析"}},
      {"テスト 設計 見積 MVP AI 分析", {"MVP", "AI", "見積", "設計", "テスト"}},
      {"ai と mvp", {}},
      {"[EMAIL] 宛", {"AI"}},
      {"AI AI AI", {"AI"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(classify::keywords(text), words) << text;
  EXPECT_EQ(classify::classify("Safari", nullopt, nullopt, "要件定義とレビュー", failing_model()).keywords,
            (Strings{"要件定義", "レビュー"}));
}

TEST(Classify, ModelAnswer) {
  helper::LlmClassification full{.available = true,
                                 .reason = nullopt,
                                 .category = "ai_usage",
                                 .task_label = "プロンプト作成",
                                 .keywords = Strings{"a", "b", "c", "d", "e", "f"},
                                 .pii_terms = std::vector<helper::PiiTerm>{{"山田", "person"}}};
  std::vector<helper::ClassifyInput> asked;
  auto r = classify::classify("Slack", nullopt, "claude.ai", "本文", answering(full, &asked));
  // Used as given: no label lookup, no keyword limit.
  EXPECT_EQ(r, (classify::ClassificationResult{"ai_usage", "プロンプト作成", {"a", "b", "c", "d", "e", "f"},
                                               {{"山田", "person"}}, "on-device-llm", true}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (helper::ClassifyInput{"Slack", nullopt, "claude.ai", "本文"}));

  struct Case {
    std::optional<std::string> category;
    std::optional<std::string> label;
    std::string want_category;
    std::string want_label;
  };
  const Case cases[] = {
      {nullopt, "", "other", "業務内容確認"},
      {nullopt, nullopt, "other", "業務内容確認"},
      {"", "メール", "", "メール"},
      {"something_new", nullopt, "something_new", "業務内容確認"},
  };
  for (const auto& c : cases) {
    auto m = classify::classify("Safari", nullopt, nullopt, "MVP",
                                answering(model_answer(true, c.category, c.label)));
    EXPECT_EQ(m.category, c.want_category);
    EXPECT_EQ(m.task_label, c.want_label);
    EXPECT_TRUE(m.keywords.empty());
    EXPECT_TRUE(m.pii_terms.empty());
    EXPECT_EQ(m.engine, "on-device-llm");
    EXPECT_TRUE(m.llm);
  }

  // "available" false: the rules decide, whatever else the answer carries.
  auto off = classify::classify("Slack", nullopt, nullopt, "AI",
                                answering(model_answer(false, "mail", "x")));
  EXPECT_EQ(off, (classify::ClassificationResult{"chat", "チャット", {"AI"}, {}, "rule-based", false}));
}

class ClassifyWithHelper : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fakes::FakeHelperScript script_{dir_ / "script.json"};
  std::string record_path() const { return (dir_ / "record.jsonl").string(); }
};

TEST_F(ClassifyWithHelper, AsksTheHelperAndFallsBackOnAnyFailure) {
  script_.answer("classify", {{"stdout", R"({"available":true,"category":"chat","taskLabel":"相談","piiTerms":[]})"},
                              {"record", record_path()}});
  auto r = classify::classify("Slack", nullopt, "claude.ai", "AIで\"MVP\"");
  EXPECT_EQ(r, (classify::ClassificationResult{"chat", "相談", {}, {}, "on-device-llm", true}));
  auto text = files::read_all(dir_ / "record.jsonl");
  ASSERT_TRUE(text);
  auto record = json::parse(*text);
  EXPECT_EQ(record["args"], json::array({"classify"}));
  EXPECT_EQ(record["stdin"].get<std::string>(),
            R"({"appName":"Slack","windowTitle":null,"domain":"claude.ai","text":"AIで\"MVP\""})");

  const classify::ClassificationResult rules{"ai_usage", "AI活用", {"AI"}, {}, "rule-based", false};
  const json failures[] = {
      {{"stdout", R"({"available":false,"reason":"model not ready","category":"mail"})"}},
      {{"stdout", "not json"}},
      {{"stdout", R"({"available":true,"keywords":"mail"})"}},
      {{"stderr", "model crashed\n"}, {"exit", 2}},
      {{"signal", 9}},
  };
  for (const auto& entry : failures) {
    script_.answer("classify", entry);
    EXPECT_EQ(classify::classify("Slack", nullopt, "claude.ai", "AI"), rules) << entry.dump();
  }

  // No helper at all.
  testing::TempDir empty;
  auto missing = classify::classify("Slack", nullopt, "claude.ai", "AI", [&](const helper::ClassifyInput& input) {
    return helper::classify(input, {.dir = empty.path()});
  });
  EXPECT_EQ(missing, rules);
}

TEST(Guards, CredentialScreens) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> title;
    bool credential;
  };
  const Case cases[] = {
      {"https://auth.example.com/oauth2/authorize?client_id=x", nullopt, true},
      {nullopt, "Sign-In", true},
      {"HTTPS://EXAMPLE.COM/LOGIN", nullopt, true},
      {"https://accounts.google.com/v3/", nullopt, true},
      {"https://github.com/session/new", nullopt, true},
      {"https://example.com/docs", "Docs", false},
      {"https://example.com/docs", "ログイン - 勤怠", true},
      {nullopt, "二段階認証の設定", true},
      {nullopt, "Enable 2FA", true},
      {nullopt, nullopt, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify::is_credential_screen(c.address, c.title), c.credential)
        << c.address.value_or("-") << " / " << c.title.value_or("-");
  }
}

TEST(Guards, SecretBearingAndExcludedApplications) {
  for (const char* app : {"1Password 7", "Keychain Access", "Bitwarden", "キーチェーンアクセス", "SecurityAgent",
                          "Proton Pass", "Keeper Password Manager"}) {
    EXPECT_TRUE(classify::is_secret_bearing_app(app)) << app;
  }
  for (const char* app : {"Passwords", "Keeper", "Slack", ""}) EXPECT_FALSE(classify::is_secret_bearing_app(app)) << app;

  for (const char* app : {"LoginWindow", "loginwindow", "ScreenSaverEngine", "LockApp.exe", "LogonUI"}) {
    EXPECT_TRUE(classify::is_excluded_system_app(app)) << app;
  }
  for (const char* app : {"loginwindow2", "login window", "Finder", ""}) {
    EXPECT_FALSE(classify::is_excluded_system_app(app)) << app;
  }
}

TEST(Guards, MatchesDomain) {
  struct Case {
    const char* host;
    const char* domain;
    bool match;
  };
  const Case cases[] = {
      {"atlassian.net", "atlassian.net", true},
      {"team.atlassian.net", "atlassian.net", true},
      {"a.b.atlassian.net", "atlassian.net", true},
      {"notatlassian.net", "atlassian.net", false},
      {"Team.Atlassian.net", "atlassian.net", false},
      {"atlassian.net.evil.com", "atlassian.net", false},
      {"net", "atlassian.net", false},
      {"", "atlassian.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify::matches_domain(c.host, c.domain), c.match) << c.host;
}

}  // namespace
}  // namespace ordovane
