// Masking of personal data and secrets in any text before it leaves the machine or is shown: key
// blocks, tokens, credentials, contact details, Japanese identity numbers, era dates, addresses and
// person names are replaced by bracketed tokens, and the kinds found are reported.
// Called by trace line shaping and by the one-shot context capture (with the OCR's named entities).
// The patterns are compiled once per process; `mask` may run on any number of threads at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/helper.h"

namespace ordovane::masker {

struct MaskResult {
  std::string masked_text;
  std::vector<std::string> pii_detected;  // each kind at most once, in rule order

  bool operator==(const MaskResult&) const = default;
};

// Invalid UTF-8 is repaired (U+FFFD) before anything is matched. Only entities of the kinds
// "person" (replaced), "place" and "organization" (reported only) have an effect.
MaskResult mask(std::string_view text, std::span<const helper::OcrEntity> entities = {});

// The same with every rule run over the whole text, none skipped by the quick scans `mask` makes
// first; the two must always agree (tests hold them equal).
MaskResult mask_unfiltered(std::string_view text, std::span<const helper::OcrEntity> entities = {});

// Appends `kind` unless an equal element is already there.
void push_unique(std::vector<std::string>& kinds, std::string_view kind);

}  // namespace ordovane::masker
