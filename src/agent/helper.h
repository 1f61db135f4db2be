// The exchange with the outside helper program `ordovane-helper`, which lives next to the program's
// own executable: one short-lived process per question, one subcommand (and at most one further
// argument), optional JSON on standard input, one JSON document on standard output. This module is
// the only place that starts the helper; it owns every question and answer record, their readers and
// writers, and every error text of the exchange.
//
// Called by the agent thread, the capture supervisor, the capture intake and the desktop shell's
// command handlers, often at the same time. No state, no lock: every call starts its own process and
// blocks its caller until that process has ended and been reaped (or was killed for its time-out).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::helper {

// ---- Records -------------------------------------------------------------------------------------

// Answer to "context": the frontmost application and its front window.
struct HelperContext {
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<uint32_t> window_id;  // passed back as the argument of "ocr"
  std::optional<std::string> url;
  double idle_seconds = 0;

  bool operator==(const HelperContext&) const = default;
};

// Question of "classify"; absent values are written as `null`.
struct ClassifyInput {
  std::string app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> domain;
  std::string text;

  bool operator==(const ClassifyInput&) const = default;
};

// A personal-data term the on-device model found.
struct PiiTerm {
  std::string text;
  std::string kind;

  bool operator==(const PiiTerm&) const = default;
};

// Answer to "classify".
struct LlmClassification {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> category;
  std::optional<std::string> task_label;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::vector<PiiTerm>> pii_terms;

  bool operator==(const LlmClassification&) const = default;
};

// Answer to "llm-status"; written for the page with `null` for an absent reason.
struct LlmStatus {
  bool available = false;
  std::optional<std::string> reason;

  bool operator==(const LlmStatus&) const = default;
};

// One element of the answer to "running-apps".
struct RunningApp {
  std::string name;
  std::string bundle_id;

  bool operator==(const RunningApp&) const = default;
};

// Answer to "icon": a complete PNG data URI, or nothing when the helper has no icon.
struct HelperIcon {
  std::optional<std::string> png;

  bool operator==(const HelperIcon&) const = default;
};

// A named entity the helper's text recognition found; the masker acts on some kinds.
struct OcrEntity {
  std::string text;
  std::string kind;

  bool operator==(const OcrEntity&) const = default;
};

// One recognised line. `box` is x, y, width, height, each a fraction of the image's size.
struct OcrLine {
  std::string text;
  double confidence = 0;
  std::array<double, 4> box{};

  bool operator==(const OcrLine&) const = default;
};

// One line kept by `OcrOutput::recognized`.
struct RecognizedLine {
  std::string text;  // unchanged, not trimmed
  double confidence = 0;

  bool operator==(const RecognizedLine&) const = default;
};

// The usable lines of an OCR answer and what the one-shot capture reports of them.
struct Recognized {
  std::vector<RecognizedLine> lines;  // in their final order
  std::string text;                   // the lines' texts joined with "\n", none at the end
  size_t line_count = 0;
  double mean_confidence = 0;         // 0 when no line is kept
};

// Answer to "ocr".
struct OcrOutput {
  std::vector<OcrLine> lines;  // in the helper's order
  double avg_confidence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<OcrEntity> entities;  // a missing "entities" reads as empty

  // Keeps confident lines away from the top and bottom edges and moves a narrow left column behind
  // the main content when there is enough of it. Never fails.
  Recognized recognized() const;
};

// ---- Reading and writing -------------------------------------------------------------------------
// Readers take an already parsed value and give the reader's own description on failure; the
// `parse_*` forms take a whole answer text (one JSON value, nothing but white space after it).

Result<HelperContext> read_context(const json::Value& value);
Result<LlmClassification> read_classification(const json::Value& value);
Result<LlmStatus> read_llm_status(const json::Value& value);
Result<std::vector<RunningApp>> read_running_apps(const json::Value& value);
Result<HelperIcon> read_icon(const json::Value& value);
Result<OcrOutput> read_ocr(const json::Value& value);

Result<HelperContext> parse_context(std::string_view text);
Result<LlmClassification> parse_classification(std::string_view text);
Result<LlmStatus> parse_llm_status(std::string_view text);
Result<std::vector<RunningApp>> parse_running_apps(std::string_view text);
Result<HelperIcon> parse_icon(std::string_view text);
Result<OcrOutput> parse_ocr(std::string_view text);

// Compact JSON, keys "appName", "windowTitle", "domain", "text"; `null` for absent values; non-ASCII
// unescaped; no trailing line feed.
Result<std::string> write_classify_input(const ClassifyInput& input);
// Compact JSON {"available":…,"reason":…}, `null` for an absent reason; the page's model status.
std::string write_llm_status(const LlmStatus& status);

// ---- Running the helper --------------------------------------------------------------------------

inline constexpr std::string_view kHelperName = "ordovane-helper";
// A hung helper must not stop its caller for good: each run is bounded, then killed and reaped.
inline constexpr std::chrono::milliseconds kShortTimeout{15'000};  // context, llm-status, running-apps, icon
inline constexpr std::chrono::milliseconds kLongTimeout{60'000};   // classify, ocr

// The folder the helper is looked for in when a call names none: the program's own executable
// folder, which `main` takes from the platform and sets once, before any thread starts. While it is
// unset such calls fail with "failed to resolve executable directory".
void set_default_dir(std::filesystem::path dir);

struct Options {
  // The folder that holds the helper; the default folder above when not given.
  std::optional<std::filesystem::path> dir = std::nullopt;
  // Overrides the subcommand's time limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

// The time limit of one subcommand: the long one for "classify" and "ocr", the short one otherwise.
std::chrono::milliseconds timeout_for(std::string_view subcommand);

// Starts the helper with `args` (the subcommand first), writes `input` to its standard input (the
// null device when there is none), and gives its trimmed standard output when it exits with 0, or
// one error text: its trimmed standard error, or "helper exited with {status}", or one of the texts
// of finding, starting, feeding and waiting for it.
Result<std::string> run_helper(const std::vector<std::string>& args,
                               const std::optional<std::string>& input = std::nullopt,
                               const Options& options = {});

// The typed questions. Each passes the runner's error text on unchanged and reports an unreadable
// answer as "invalid {subcommand} output: {reader's description}".
Result<HelperContext> get_context(const Options& options = {});
Result<LlmClassification> classify(const ClassifyInput& input, const Options& options = {});
Result<LlmStatus> llm_status(const Options& options = {});
Result<std::vector<RunningApp>> running_apps(const Options& options = {});
Result<HelperIcon> icon(const std::string& bundle_id, const Options& options = {});
// Without a window number the helper reads the front window.
Result<OcrOutput> ocr(std::optional<uint32_t> window_id = std::nullopt, const Options& options = {});

}  // namespace ordovane::helper
