// What kind of work a foreground snapshot shows, and which screens must never be recorded.
//
// `classify` asks the outside helper's on-device model first and falls back to fixed rule tables;
// its caller is the one-shot context capture, which passes screen text already masked and the
// domain already normalised. The guards (`is_credential_screen`, `is_secret_bearing_app`,
// `is_excluded_system_app`) are asked by the sampling loop, the daily summary and the trace pipeline
// before anything is recorded. No shared state: every function may run on any thread; `classify`
// blocks for as long as the helper runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/helper.h"
#include "common/result.h"

namespace ordovane::classify {

inline constexpr std::string_view kEngineModel = "on-device-llm";
inline constexpr std::string_view kEngineRules = "rule-based";
// The model's answer carried no usable task label.
inline constexpr std::string_view kModelDefaultLabel = "業務内容確認";

struct ClassificationResult {
  std::string category;
  std::string task_label;
  std::vector<std::string> keywords;
  std::vector<helper::PiiTerm> pii_terms;  // only ever from the model
  std::string engine;                       // kEngineModel or kEngineRules
  bool llm = false;                         // the model's answer was used

  bool operator==(const ClassificationResult&) const = default;
};

// One question to the on-device model; any error means "decide by the rules".
using AskModel = std::function<Result<helper::LlmClassification>(const helper::ClassifyInput&)>;

// Asks the helper next to the running executable. Never fails: whatever goes wrong with the model
// (no helper, a failed run, an unreadable answer, "available" false) silently leads to the rules.
ClassificationResult classify(std::string_view app_name, std::optional<std::string_view> window_title,
                              std::optional<std::string_view> domain, std::string_view text);
// The same with the model step supplied by the caller.
ClassificationResult classify(std::string_view app_name, std::optional<std::string_view> window_title,
                              std::optional<std::string_view> domain, std::string_view text, const AskModel& ask);

// The rule tables' category: AI services, AI applications, the application table, the web-service
// table, then substring rules; "research" for any other domain, "other" without one.
std::string rule_based(std::string_view app_name, std::optional<std::string_view> window_title,
                       std::optional<std::string_view> domain);

// The Japanese label of a rule category; "その他業務" for anything else.
std::string_view task_label(std::string_view category);

// The fixed keywords that occur in `text` (case-sensitive), in list order, at most five.
std::vector<std::string> keywords(std::string_view text);

// A sign-in, password or authentication screen, judged from the lower-cased address and title.
bool is_credential_screen(std::optional<std::string_view> address, std::optional<std::string_view> window_title);
// A password manager or keychain application (by name fragment, lower-cased).
bool is_secret_bearing_app(std::string_view app_name);
// The lock screen and login window (by whole lower-cased name).
bool is_excluded_system_app(std::string_view app_name);

// `host` is `domain` or ends with "." followed by it; exact bytes, no case folding.
bool matches_domain(std::string_view host, std::string_view domain);

}  // namespace ordovane::classify
