// The one-shot context capture: what the person works on at this moment, as one `CaptureResult`
// (the front window's context from the outside helper, the text its OCR reads from that window, the
// same text masked, and a work category). Start-up runs it for "--capture-once" and prints the
// pretty JSON form; the page command "collect_real_context" answers with it, or, when the policy asks
// for cloud image processing, records one navigation through the capture program and answers with a
// placeholder instead.
//
// Everything runs on the calling thread (the main thread before anything else exists, or the thread
// that answers the page's synchronous commands) and blocks it while the helper runs. Nothing is kept
// between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/helper.h"
#include "common/json.h"
#include "common/result.h"

namespace ordovane::shell {

// The engine named by the cloud placeholder.
inline constexpr std::string_view kEngineCloud = "cloud-image-ocr";
inline constexpr std::string_view kCloudTaskLabel = "クラウドOCR処理待ち";
// The policy's processing mode that sends screen text to the cloud instead of reading it here.
inline constexpr std::string_view kCloudProcessingMode = "cloud_image_ocr";

struct ActiveWindowInfo {
  std::string app_name;
  std::optional<std::string> window_title;

  bool operator==(const ActiveWindowInfo&) const = default;
};

struct CaptureResult {
  ActiveWindowInfo active_window;
  std::optional<std::string> url;     // as the helper reported it
  std::optional<std::string> domain;  // the URL's bare host; absent exactly when the URL is
  double idle_seconds = 0;
  std::string ocr_text;  // not masked
  std::string masked_text;
  bool pii_detected = false;
  std::string category;
  std::string task_label;
  std::vector<std::string> keywords;
  double confidence = 0;  // mean OCR confidence of the lines of `ocr_text`
  std::string engine;
  uint64_t ocr_line_count = 0;

  bool operator==(const CaptureResult&) const = default;
};

// Keys in declaration order, absent values as null.
json::Ordered to_ordered(const ActiveWindowInfo& info);
json::Ordered to_ordered(const CaptureResult& result);
// No white space at all: the page command's answer.
std::string to_compact_json(const CaptureResult& result);
// Two spaces a level, one space after each colon, no line feed at the end: the one-shot mode's
// output.
std::string to_pretty_json(const CaptureResult& result);

// Context, OCR of its window, masking and classification, through the helper in `options.dir` (the
// executable's folder when not given). Errors: the helper's texts unchanged, "invalid context
// output: …" or "invalid ocr output: …".
Result<CaptureResult> capture_once(const helper::Options& options = {});

// Records one navigation through the capture program; its error text reaches the page unchanged.
using RecordOnce = std::function<Result<void>()>;

// The page command: with the policy's processing mode exactly "cloud_image_ocr", `record_once`, then
// the placeholder built from a fresh context (its URL left out); otherwise `capture_once`. No other
// policy test is made.
Result<CaptureResult> collect_real_context(agent::Agent& agent, const RecordOnce& record_once,
                                           const helper::Options& options = {});

}  // namespace ordovane::shell
