#include "shell/capture_once.h"

#include <utility>

#include "agent/classify.h"
#include "agent/masker.h"
#include "agent/types.h"

namespace ordovane::shell {
namespace {

json::Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

ActiveWindowInfo window_of(const helper::HelperContext& context) {
  return ActiveWindowInfo{context.app_name, context.window_title};
}

}  // namespace

json::Ordered to_ordered(const ActiveWindowInfo& info) {
  json::Ordered out = json::Ordered::object();
  out["appName"] = info.app_name;
  out["windowTitle"] = text_or_null(info.window_title);
  return out;
}

json::Ordered to_ordered(const CaptureResult& r) {
  json::Ordered out = json::Ordered::object();
  out["activeWindow"] = to_ordered(r.active_window);
  out["url"] = text_or_null(r.url);
  out["domain"] = text_or_null(r.domain);
  out["idleSeconds"] = r.idle_seconds;
  out["ocrText"] = r.ocr_text;
  out["maskedText"] = r.masked_text;
  out["piiDetected"] = r.pii_detected;
  out["category"] = r.category;
  out["taskLabel"] = r.task_label;
  out["keywords"] = r.keywords;
  out["confidence"] = r.confidence;
  out["engine"] = r.engine;
  out["ocrLineCount"] = r.ocr_line_count;
  return out;
}

std::string to_compact_json(const CaptureResult& result) { return json::dump(to_ordered(result)); }

std::string to_pretty_json(const CaptureResult& result) {
  return to_ordered(result).dump(2, ' ', false, json::Ordered::error_handler_t::replace);
}

Result<CaptureResult> capture_once(const helper::Options& options) {
  auto context = helper::get_context(options);
  if (!context) return fail(std::move(context.error()));
  std::optional<std::string> domain;
  if (context->url) domain = types::normalize_domain(*context->url);

  auto ocr = helper::ocr(context->window_id, options);
  if (!ocr) return fail(std::move(ocr.error()));
  auto recognized = ocr->recognized();
  auto masked = masker::mask(recognized.text, ocr->entities);
  std::optional<std::string_view> title;
  if (context->window_title) title = *context->window_title;
  std::optional<std::string_view> host;
  if (domain) host = *domain;
  auto classification = classify::classify(context->app_name, title, host, masked.masked_text);

  CaptureResult r;
  r.active_window = window_of(*context);
  r.url = std::move(context->url);
  r.domain = std::move(domain);
  r.idle_seconds = context->idle_seconds;
  r.ocr_text = std::move(recognized.text);
  r.masked_text = std::move(masked.masked_text);
  r.pii_detected = !masked.pii_detected.empty();
  r.category = std::move(classification.category);
  r.task_label = std::move(classification.task_label);
  r.keywords = std::move(classification.keywords);
  r.confidence = recognized.mean_confidence;
  r.engine = std::move(classification.engine);
  r.ocr_line_count = recognized.line_count;
  return r;
}

Result<CaptureResult> collect_real_context(agent::Agent& agent, const RecordOnce& record_once,
                                           const helper::Options& options) {
  if (agent.status().policy.processing_mode != kCloudProcessingMode) return capture_once(options);
  if (auto recorded = record_once(); !recorded) return fail(std::move(recorded.error()));
  auto context = helper::get_context(options);
  if (!context) return fail(std::move(context.error()));
  CaptureResult r;
  r.active_window = window_of(*context);
  r.idle_seconds = context->idle_seconds;
  r.category = "other";
  r.task_label = std::string(kCloudTaskLabel);
  r.engine = std::string(kEngineCloud);
  return r;
}

}  // namespace ordovane::shell
