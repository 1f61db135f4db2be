#include "agent/classify.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace ordovane::classify {
namespace {

// ---- Tables ---------------------------------------------------------------------------------------
// Fixed at build time. Order matters wherever a first match wins. Hosts are each service's published
// web address; a subdomain matches too (see matches_domain).

struct Entry {
  std::string_view key;
  std::string_view value;
};

constexpr std::array<Entry, 10> kTaskLabels{{
    {"mail", "メール対応"},
    {"chat", "チャット"},
    {"meeting", "会議"},
    {"document", "資料作成"},
    {"research", "調査"},
    {"ai_usage", "AI活用"},
    {"spreadsheet", "表計算"},
    {"development", "開発"},
    {"business_system", "業務システム操作"},
    {"other", "その他業務"},
}};
constexpr std::string_view kOtherLabel = "その他業務";

constexpr std::array<std::string_view, 16> kKeywords{
    "MVP", "OCR", "AI", "ROI", "業務可視化", "要件定義", "見積", "請求",
    "契約", "採用", "設計", "レビュー", "テスト", "リリース", "問い合わせ", "分析",
};
constexpr size_t kMaxKeywords = 5;

constexpr std::array<std::string_view, 7> kAiServices{
    "chatgpt.com",            // ChatGPT
    "chat.openai.com",        // ChatGPT, older address
    "claude.ai",              // Claude
    "gemini.google.com",      // Gemini
    "copilot.microsoft.com",  // Copilot
    "perplexity.ai",          // Perplexity
    "notebooklm.google.com",  // NotebookLM
};

constexpr std::array<std::string_view, 5> kAiApps{"claude", "gemini", "perplexity", "chatgpt", "copilot"};

constexpr std::array<Entry, 43> kApps{{
    {"iterm2", "development"},
    {"terminal", "development"},
    {"warp", "development"},
    {"ghostty", "development"},
    {"xcode", "development"},
    {"intellij idea", "development"},
    {"webstorm", "development"},
    {"pycharm", "development"},
    {"goland", "development"},
    {"rubymine", "development"},
    {"clion", "development"},
    {"android studio", "development"},
    {"docker desktop", "development"},
    {"cursor", "development"},
    {"slack", "chat"},
    {"discord", "chat"},
    {"line", "chat"},
    {"messages", "chat"},
    {"メッセージ", "chat"},
    {"chatwork", "chat"},
    {"telegram", "chat"},
    {"zoom.us", "meeting"},  // the Zoom client's own name
    {"zoom", "meeting"},
    {"microsoft teams", "meeting"},
    {"webex", "meeting"},
    {"around", "meeting"},
    {"fireflies", "meeting"},
    {"mail", "mail"},
    {"メール", "mail"},
    {"outlook", "mail"},
    {"spark", "mail"},
    {"superhuman", "mail"},
    {"thunderbird", "mail"},
    {"notion", "document"},
    {"obsidian", "document"},
    {"microsoft word", "document"},
    {"word", "document"},
    {"pages", "document"},
    {"craft", "document"},
    {"figma", "document"},
    {"microsoft excel", "spreadsheet"},
    {"excel", "spreadsheet"},
    {"numbers", "spreadsheet"},
}};

constexpr std::string_view kWebMailHost = "mail.google.com";

constexpr std::array<Entry, 27> kWebServices{{
    {kWebMailHost, "mail"},                      // Gmail
    {"outlook.office.com", "mail"},              // Outlook for work accounts
    {"outlook.live.com", "mail"},                // Outlook for personal accounts
    {"meet.google.com", "meeting"},              // Google Meet
    {"zoom.us", "meeting"},                      // Zoom
    {"teams.microsoft.com", "meeting"},          // Microsoft Teams
    {"whereby.com", "meeting"},                  // Whereby
    {"slack.com", "chat"},                       // Slack
    {"discord.com", "chat"},                     // Discord
    {"chatwork.com", "chat"},                    // Chatwork
    {"docs.google.com", "document"},             // Google Docs
    {"notion.so", "document"},                   // Notion
    {"figma.com", "document"},                   // Figma
    {"sheets.google.com", "spreadsheet"},        // Google Sheets
    {"github.com", "development"},               // GitHub
    {"gitlab.com", "development"},               // GitLab
    {"bitbucket.org", "development"},            // Bitbucket
    {"dash.cloudflare.com", "development"},      // Cloudflare dashboard
    {"vercel.com", "development"},               // Vercel
    {"console.aws.amazon.com", "development"},   // AWS management console
    {"salesforce.com", "business_system"},       // Salesforce
    {"cybozu.com", "business_system"},           // Cybozu cloud services
    {"kintone.com", "business_system"},          // kintone
    {"freee.co.jp", "business_system"},          // freee
    {"moneyforward.com", "business_system"},     // Money Forward
    {"smarthr.jp", "business_system"},           // SmartHR
    {"atlassian.net", "business_system"},        // Atlassian cloud sites
}};

// The web-mail host without its last label.
constexpr std::string_view kWebMailStem = kWebMailHost.substr(0, kWebMailHost.rfind('.'));

enum class Field { app, title, domain };

struct SubstringRule {
  Field field;
  std::string_view fragment;
  std::string_view category;
};

constexpr std::array<SubstringRule, 16> kSubstringRules{{
    {Field::domain, kWebMailStem, "mail"},
    {Field::app, "outlook", "mail"},
    {Field::title, "mail", "mail"},
    {Field::app, "zoom", "meeting"},
    {Field::app, "teams", "meeting"},
    {Field::title, "meet", "meeting"},
    {Field::app, "slack", "chat"},
    {Field::app, "chat", "chat"},
    {Field::app, "word", "document"},
    {Field::app, "docs", "document"},
    {Field::title, "notion", "document"},
    {Field::app, "excel", "spreadsheet"},
    {Field::app, "sheets", "spreadsheet"},
    {Field::app, "code", "development"},
    {Field::app, "cursor", "development"},
    {Field::app, "terminal", "development"},
}};

constexpr std::array<std::string_view, 20> kCredentialWords{
    "login",    "log-in",     "signin", "sign-in",     "sign_in",             "oauth",    "/auth/",
    "/authorize", "/authenticate", "password", "passwd", "credential", "2fa", "session/new",
    "accounts.google.com",  // Google's account sign-in pages
    "ログイン", "ログオン", "サインイン", "パスワード", "認証",
};

constexpr std::array<std::string_view, 16> kSecretBearingApps{
    "1password",       "bitwarden", "lastpass", "keepass",         "dashlane",           "nordpass",
    "proton pass",     "enpass",    "roboform", "keeper password", "authy",              "keychain access",
    "キーチェーンアクセス", "securityagent", "credential manager", "資格情報マネージャー",
};

constexpr std::array<std::string_view, 6> kExcludedSystemApps{
    "loginwindow", "screensaverengine", "lockapp", "lockapp.exe", "logonui", "logonui.exe",
};

// ---- Helpers --------------------------------------------------------------------------------------

bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(), [&](std::string_view f) { return contains(text, f); });
}

template <size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

ClassificationResult from_model(helper::LlmClassification answer) {
  ClassificationResult r;
  r.category = answer.category ? std::move(*answer.category) : std::string("other");
  r.task_label = answer.task_label && !answer.task_label->empty() ? std::move(*answer.task_label)
                                                                   : std::string(kModelDefaultLabel);
  if (answer.keywords) r.keywords = std::move(*answer.keywords);
  if (answer.pii_terms) r.pii_terms = std::move(*answer.pii_terms);
  r.engine = kEngineModel;
  r.llm = true;
  return r;
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

bool matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string_view task_label(std::string_view category) {
  for (const auto& row : kTaskLabels) {
    if (row.key == category) return row.value;
  }
  return kOtherLabel;
}

std::vector<std::string> keywords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : kKeywords) {
    if (out.size() == kMaxKeywords) break;
    if (contains(text, word)) out.emplace_back(word);
  }
  return out;
}

std::string rule_based(std::string_view app_name, std::optional<std::string_view> window_title,
                       std::optional<std::string_view> domain) {
  const std::string app = text::to_lower(app_name);
  const std::string title = window_title ? text::to_lower(*window_title) : std::string();
  const std::string host = domain ? text::to_lower(*domain) : std::string();

  for (std::string_view service : kAiServices) {
    if (matches_domain(host, service)) return "ai_usage";
  }
  if (equals_any(app, kAiApps)) return "ai_usage";
  for (const auto& row : kApps) {
    if (app == row.key) return std::string(row.value);
  }
  if (!host.empty()) {
    for (const auto& row : kWebServices) {
      if (matches_domain(host, row.key)) return std::string(row.value);
    }
  }
  for (const auto& rule : kSubstringRules) {
    const std::string& field = rule.field == Field::app ? app : rule.field == Field::title ? title : host;
    if (contains(field, rule.fragment)) return std::string(rule.category);
  }
  return host.empty() ? "other" : "research";
}

ClassificationResult classify(std::string_view app_name, std::optional<std::string_view> window_title,
                              std::optional<std::string_view> domain, std::string_view text, const AskModel& ask) {
  if (ask) {
    helper::ClassifyInput input{std::string(app_name), owned(window_title), owned(domain), std::string(text)};
    if (auto answer = ask(input); answer && answer->available) return from_model(std::move(*answer));
  }
  ClassificationResult r;
  r.category = rule_based(app_name, window_title, domain);
  r.task_label = task_label(r.category);
  r.keywords = keywords(text);
  r.engine = kEngineRules;
  r.llm = false;
  return r;
}

ClassificationResult classify(std::string_view app_name, std::optional<std::string_view> window_title,
                              std::optional<std::string_view> domain, std::string_view text) {
  return classify(app_name, window_title, domain, text,
                  [](const helper::ClassifyInput& input) { return helper::classify(input); });
}

bool is_credential_screen(std::optional<std::string_view> address, std::optional<std::string_view> window_title) {
  if (address && contains_any(text::to_lower(*address), kCredentialWords)) return true;
  if (window_title && contains_any(text::to_lower(*window_title), kCredentialWords)) return true;
  return false;
}

bool is_secret_bearing_app(std::string_view app_name) {
  return contains_any(text::to_lower(app_name), kSecretBearingApps);
}

bool is_excluded_system_app(std::string_view app_name) {
  return equals_any(text::to_lower(app_name), kExcludedSystemApps);
}

}  // namespace ordovane::classify
