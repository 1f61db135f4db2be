// The outside helper's answers: each of the six answer readers over the same text, since a helper
// that answers one question with another's record must be refused, never misread.
#include "agent/helper.h"
#include "agent/types.h"
#include "common/json.h"
#include "fuzz.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto context = helper::parse_context(text)) {
    // What the context becomes on its way to "classify" must read back as it was written.
    helper::ClassifyInput input{context->app_name, context->window_title,
                                context->url ? std::optional(types::normalize_domain(*context->url)) : std::nullopt,
                                context->window_title.value_or("")};
    auto written = helper::write_classify_input(input);
    FUZZ_CHECK(written.has_value());
    auto back = json::parse(*written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK((*back)["appName"] == input.app_name);
    FUZZ_CHECK(input.window_title ? (*back)["windowTitle"] == *input.window_title : (*back)["windowTitle"].is_null());
    FUZZ_CHECK(input.domain ? (*back)["domain"] == *input.domain : (*back)["domain"].is_null());
    FUZZ_CHECK((*back)["text"] == input.text);
  }

  if (auto classification = helper::parse_classification(text)) {
    if (classification->pii_terms) {
      for (const auto& term : *classification->pii_terms) FUZZ_CHECK(json::dump(json::Value(term.text)).size() >= 2);
    }
  }

  if (auto status = helper::parse_llm_status(text)) {
    auto again = helper::parse_llm_status(helper::write_llm_status(*status));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *status);
  }

  if (auto apps = helper::parse_running_apps(text)) {
    (void)apps;
  }
  if (auto icon = helper::parse_icon(text)) {
    (void)icon;
  }

  if (auto ocr = helper::parse_ocr(text)) {
    const helper::Recognized kept = ocr->recognized();
    FUZZ_CHECK(kept.line_count == kept.lines.size());
    FUZZ_CHECK(kept.lines.size() <= ocr->lines.size());
    std::string joined;
    for (size_t i = 0; i < kept.lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += kept.lines[i].text;
      FUZZ_CHECK(kept.lines[i].confidence >= 0.35);
    }
    FUZZ_CHECK(joined == kept.text);
    FUZZ_CHECK(kept.lines.empty() == (kept.mean_confidence == 0));
  }
  return 0;
}
