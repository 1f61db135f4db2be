#include "common/text.h"

#include <fmt/format.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace ordovane::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks `text` one code point at a time; `c` is negative for an invalid sequence.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(c, static_cast<size_t>(start), static_cast<size_t>(i));
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  each_code_point(bytes, [&](UChar32 c, size_t start, size_t end) {
    if (c < 0) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(start, end - start));
    }
  });
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  each_code_point(bytes, [&](UChar32 c, size_t, size_t) {
    if (c < 0) valid = false;
  });
  return valid;
}

std::string_view trim_view(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  each_code_point(text, [&](UChar32 c, size_t start, size_t stop) {
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
    if (!seen) {
      begin = start;
      seen = true;
    }
    end = stop;
  });
  if (!seen) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::string to_lower(std::string_view input) {
  std::string text = lossy_utf8(input);
  if (text.empty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return text;
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return text;
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  each_code_point(text, [&](UChar32, size_t, size_t) { ++n; });
  return n;
}

std::string first_code_points(std::string_view text, size_t n) {
  size_t count = 0;
  size_t cut = text.size();
  each_code_point(text, [&](UChar32, size_t start, size_t) {
    if (count == n && cut == text.size()) cut = start;
    ++count;
  });
  return std::string(text.substr(0, cut));
}

void each_grapheme(std::string_view input, const std::function<void(std::string_view)>& f) {
  std::string repaired;
  if (!is_valid_utf8(input)) repaired = lossy_utf8(input);
  const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // Over UTF-8 directly, so the boundaries are byte offsets and nothing is copied.
  std::unique_ptr<UText, decltype(&utext_close)> units(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !units || !breaks) {
    // Without break data every code point stands alone; better than failing a count.
    each_code_point(text, [&](UChar32, size_t start, size_t end) { f(text.substr(start, end - start)); });
    return;
  }
  breaks->setText(units.get(), status);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    f(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
}

size_t grapheme_count(std::string_view text) {
  size_t n = 0;
  each_grapheme(text, [&](std::string_view) { ++n; });
  return n;
}

bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<char32_t> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

std::string byte_size(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace ordovane::text
