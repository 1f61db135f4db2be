// Masking of personal data and secrets in any text: the quick scans never change the result of
// running every rule, the output is valid UTF-8 and names each kind found once. The input is the
// text, then after a NUL byte the OCR's named entities, one "kind\ttext" a line.
#include <algorithm>

#include "agent/masker.h"
#include "common/text.h"
#include "fuzz.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  std::vector<helper::OcrEntity> entities;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      entities.push_back({std::string(line.substr(tab + 1)), std::string(line.substr(0, tab))});
    }
  }

  const masker::MaskResult quick = masker::mask(text, entities);
  const masker::MaskResult full = masker::mask_unfiltered(text, entities);
  FUZZ_CHECK(quick == full);
  FUZZ_CHECK(text::is_valid_utf8(quick.masked_text));
  for (size_t i = 0; i < quick.pii_detected.size(); ++i) {
    FUZZ_CHECK(std::count(quick.pii_detected.begin(), quick.pii_detected.end(), quick.pii_detected[i]) == 1);
  }
  if (quick.pii_detected.empty() && text::is_valid_utf8(text)) FUZZ_CHECK(quick.masked_text == text);
  return 0;
}
