#include "agent/masker.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace ordovane::masker {
namespace {

// Room for the whole match and the two groups any pattern here refers to.
constexpr uint32_t kMaxGroups = 3;

// Per-call match state; one per `mask` call, so threads never share it.
class MatchData {
 public:
  MatchData() : data_(pcre2_match_data_create(kMaxGroups, nullptr)) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data_); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;

  pcre2_match_data* get() const { return data_; }
  size_t start(uint32_t group = 0) const { return pcre2_get_ovector_pointer(data_)[2 * group]; }
  size_t end(uint32_t group = 0) const { return pcre2_get_ovector_pointer(data_)[2 * group + 1]; }
  std::string_view group(std::string_view subject, uint32_t group) const {
    if (group >= pcre2_get_ovector_count(data_) || start(group) == PCRE2_UNSET) return {};
    return subject.substr(start(group), end(group) - start(group));
  }

 private:
  pcre2_match_data* data_;
};

// The engine's default match limit is meant for untrusted patterns; ours are fixed and bounded, and
// a limit hit on a long text would silently leave it unmasked.
pcre2_match_context* unlimited_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c, UINT32_MAX);
    return c;
  }();
  return context;
}

// One compiled pattern with Unicode semantics (UTF + UCP), JIT-compiled where the platform allows.
// Read-only after construction, so one instance serves every thread.
class Regex {
 public:
  explicit Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
      // The patterns are fixed texts; one that does not compile is a build fault, not a run-time state.
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      log::linef("masker: pattern does not compile at offset {}: {}", offset, reinterpret_cast<char*>(message));
      std::abort();
    }
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)), jit_(other.jit_) {}
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex& operator=(Regex&&) = delete;

  // Leftmost match starting at or after byte `offset`; the text before `offset` still counts for \b.
  // `subject` must be valid UTF-8 (the caller repairs it once).
  bool find(std::string_view subject, size_t offset, MatchData& match) const {
    static constexpr char kEmpty[] = "";
    auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? kEmpty : subject.data());
    int rc = pcre2_match(code_, bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK, match.get(), unlimited_context());
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && jit_) {
      // The JIT stack is small and fixed; the interpreter keeps its backtracking state on the heap.
      rc = pcre2_match(code_, bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match.get(),
                       unlimited_context());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      log::linef("masker: matching failed: {}", reinterpret_cast<char*>(message));
      return false;
    }
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// Longest runs of decimal digits in a text. Replacing a finding by a token never lengthens a run or
// a chain (tokens hold no digits, blanks or hyphens), so a profile of the input bounds every later
// state of the text and lets the digit rules skip texts they cannot match.
struct DigitProfile {
  size_t longest_run = 0;    // digits in a row
  size_t longest_chain = 0;  // digits where neighbours may be split by one blank or hyphen
};

size_t utf8_length(uint8_t lead) {
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `text` must be valid UTF-8.
DigitProfile profile_digits(std::string_view text) {
  DigitProfile profile;
  enum class Prev { other, digit, separator } prev = Prev::other;
  size_t run = 0;
  size_t chain = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    bool digit = false;
    bool separator = false;
    if (lead < 0x80) {
      digit = lead >= '0' && lead <= '9';
      separator = lead == ' ' || lead == '-';
      ++i;
    } else if (lead >= 0xE3 && lead <= 0xE9) {
      // U+3000 to U+9FFF (punctuation, kana, ideographs) hold no decimal digit; this is the bulk of
      // Japanese text, so it skips the property lookup.
      i += 3;
    } else {
      const size_t len = std::min(utf8_length(lead), n - i);
      UChar32 c = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
      digit = u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
      i += len;
    }
    if (digit) {
      run = prev == Prev::digit ? run + 1 : 1;
      chain = prev == Prev::other ? 1 : chain + 1;
      prev = Prev::digit;
      profile.longest_run = std::max(profile.longest_run, run);
      profile.longest_chain = std::max(profile.longest_chain, chain);
    } else if (separator && prev == Prev::digit) {
      prev = Prev::separator;
      run = 0;
    } else {
      prev = Prev::other;
      run = 0;
      chain = 0;
    }
  }
  return profile;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(text, n); });
}

// A cheap necessary condition for a row: when it is false the pattern cannot occur in the text.
// Each one names only what every match must contain.
using Gate = bool (*)(std::string_view text, const DigitProfile& digits);

enum class Replacement {
  token,        // the whole match becomes the token
  keep_groups,  // groups 1 and 2 stay, then the token
};

struct Row {
  Regex regex;
  std::string_view token;
  std::string_view kind;
  Replacement replacement;
  Gate gate;
};

// Replaces every non-overlapping match, leftmost first. `replace(out, match)` appends the
// replacement and returns true, or returns false to keep the match as it was. Returns the number of
// replaced matches; the text is rebuilt only when something was replaced.
template <class F>
size_t replace_all(const Regex& regex, std::string& text, MatchData& match, F&& replace) {
  size_t replaced = 0;
  size_t copied = 0;
  size_t offset = 0;
  std::string out;
  while (offset <= text.size() && regex.find(text, offset, match)) {
    const size_t start = match.start();
    const size_t end = match.end();
    if (out.capacity() == 0) out.reserve(text.size());
    out.append(text, copied, start - copied);
    if (replace(out, match)) {
      ++replaced;
    } else {
      out.append(text, start, end - start);
    }
    copied = end;
    if (end > start) {
      offset = end;
    } else {
      // An empty match: step over one whole character so the search moves on.
      if (end >= text.size()) break;
      offset = end + 1;
      while (offset < text.size() && (static_cast<uint8_t>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
  if (replaced == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return replaced;
}

bool apply(const Row& row, std::string& text, MatchData& match) {
  return replace_all(row.regex, text, match, [&](std::string& out, const MatchData& m) {
           if (row.replacement == Replacement::keep_groups) {
             out.append(m.group(text, 1));
             out.append(m.group(text, 2));
           }
           out.append(row.token);
           return true;
         }) > 0;
}

// Private keys: PEM markers with any type label of upper-case letters and blanks ("RSA ", "EC ",
// "ENCRYPTED ", "OPENSSH ", or none).
#define PEM_BEGIN "-----BEGIN [A-Z ]*PRIVATE KEY-----"
#define PEM_END "-----END [A-Z ]*PRIVATE KEY-----"

struct Tables {
  std::vector<Row> secret;
  std::vector<Row> simple;
  Regex person_label{R"((氏名|担当者?|名前|宛名)\s?([:：])\s?(\p{sc:Han}{1,4}\s?\p{sc:Han}{1,4}))"};
  Regex person_honorific{R"(\p{sc:Han}{2,4}\s?\p{sc:Han}{1,4}(?:様|さま|殿|氏))"};
  Row number{Regex(R"(\d{8,})"), "[NUMBER]", "number", Replacement::token,
             [](std::string_view, const DigitProfile& d) { return d.longest_run >= 8; }};

  Tables() {
    auto add = [](std::vector<Row>& rows, std::string_view pattern, std::string_view token, std::string_view kind,
                  Gate gate, Replacement replacement = Replacement::token) {
      rows.push_back(Row{Regex(pattern), token, kind, replacement, gate});
    };
    secret.reserve(8);
    simple.reserve(7);

    // A whole key block, up to the nearest end marker.
    add(secret, "(?s)" PEM_BEGIN ".*?" PEM_END, "[PRIVATE_KEY]", "private_key",
        [](std::string_view t, const DigitProfile&) { return has(t, "-----BEGIN "); });
    // A block cut off before its end marker (a key scrolled off screen): the body runs to the end of
    // the text, so it goes too, not just the marker.
    add(secret, "(?s)" PEM_BEGIN ".*", "[PRIVATE_KEY]", "private_key",
        [](std::string_view t, const DigitProfile&) { return has(t, "-----BEGIN "); });
    add(secret, R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "[JWT]", "jwt",
        [](std::string_view t, const DigitProfile&) { return has(t, "eyJ"); });
    add(secret, R"((?i)\b(?:postgres|postgresql|mysql|mariadb|mongodb\+srv|mongodb|redis|rediss|amqp|amqps|mssql)://\S+)",
        "[DB_URL]", "db_url", [](std::string_view t, const DigitProfile&) { return has(t, "://"); });
    // Vendors' published key prefixes. A SendGrid key is "SG." and two dot-separated parts; the
    // second part is the secret itself, so it is taken along when present.
    add(secret,
        R"(\b(?:)"
        R"(sk-[A-Za-z0-9_-]{16,})"
        R"(|sk_(?:live|test)_[A-Za-z0-9]{16,})"
        R"(|rk_(?:live|test)_[A-Za-z0-9]{16,})"
        R"(|gh[pousr]_[A-Za-z0-9]{16,})"
        R"(|github_pat_[A-Za-z0-9_]{20,})"
        R"(|glpat-[A-Za-z0-9_-]{16,})"
        R"(|xox[baprs]-[A-Za-z0-9-]{10,})"
        R"(|AKIA[0-9A-Z]{12,})"
        R"(|ASIA[0-9A-Z]{12,})"
        R"(|AIza[0-9A-Za-z_-]{30,})"
        R"(|SG\.[A-Za-z0-9_-]{16,}(?:\.[A-Za-z0-9_-]{16,})?)"
        R"(|do[opr]_v1_[A-Za-z0-9]{32,})"
        R"(|shp(?:at|ca|pa)_[A-Za-z0-9]{16,})"
        R"(|npm_[A-Za-z0-9]{32,})"
        R"()\b)",
        "[SECRET]", "secret", [](std::string_view t, const DigitProfile&) {
          return has_any(t, {"sk-", "sk_", "rk_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-",
                             "xox", "AKIA", "ASIA", "AIza", "SG.", "_v1_", "shp", "npm_"});
        });
    // Case-insensitive with Unicode folding ("ſ" folds to "s"), so no byte test stands in for it.
    add(secret, R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{12,})", "[SECRET]", "secret", nullptr);
    add(secret,
        R"((?i)\b(api[_\-]?key|apikey|access[_\-]?token|refresh[_\-]?token|auth[_\-]?token|client[_\-]?secret)"
        R"(|secret[_\-]?key|private[_\-]?key|password|passwd|pwd|パスワード|秘密鍵|アクセストークン))"
        R"re((\s*[:=：]\s*)"?[^\s"'&,;]{4,}"?)re",
        "[SECRET]", "secret",
        [](std::string_view t, const DigitProfile&) { return has(t, ":") || has(t, "=") || has(t, "："); },
        Replacement::keep_groups);
    add(secret, R"((?i)\b[A-Z]{2}\d{7}\b)", "[PASSPORT]", "passport",
        [](std::string_view, const DigitProfile& d) { return d.longest_run >= 7; });

    add(simple, R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})", "[EMAIL]", "email",
        [](std::string_view t, const DigitProfile&) { return has(t, "@"); });
    add(simple, R"(\b(?:\d[ -]?){13,16}\b)", "[CARD]", "card",
        [](std::string_view, const DigitProfile& d) { return d.longest_chain >= 13; });
    add(simple, R"(\b\d{4}[ \-]\d{4}[ \-]\d{4}\b)", "[MYNUMBER]", "my_number",
        [](std::string_view, const DigitProfile& d) { return d.longest_chain >= 12; });
    add(simple, R"(\+81[ \-]?\d{1,4}[ \-]?\d{1,4}[ \-]?\d{3,4}|0\d{1,4}\(\d{1,4}\)\d{3,4}|\b\d{2,4}-\d{2,4}-\d{3,4}\b)",
        "[PHONE]", "phone", [](std::string_view t, const DigitProfile& d) {
          return has(t, "+81") || d.longest_chain >= 7 || (has(t, "(") && d.longest_run >= 3);
        });
    add(simple, R"(〒\s?\d{3}[\-‐]?\d{4})", "[POSTAL]", "postal_code",
        [](std::string_view t, const DigitProfile&) { return has(t, "〒"); });
    add(simple, R"((?:明治|大正|昭和|平成|令和)\s?\d{1,2}年\s?\d{1,2}月\s?\d{1,2}日)", "[DATE]", "jp_era_date",
        [](std::string_view t, const DigitProfile&) { return has_any(t, {"明治", "大正", "昭和", "平成", "令和"}); });
    add(simple, R"((?:東京都|北海道|京都府|大阪府|\p{sc:Han}{2,3}県)\p{sc:Han}{1,8}?[市区町村郡][^\s、。]{0,24})",
        "[ADDRESS]", "address", [](std::string_view t, const DigitProfile&) {
          return has_any(t, {"都", "道", "府", "県"}) && has_any(t, {"市", "区", "町", "村", "郡"});
        });
  }
};

#undef PEM_BEGIN
#undef PEM_END

const Tables& tables() {
  static const Tables instance;
  return instance;
}

void apply_rows(const std::vector<Row>& rows, std::string& text, const DigitProfile& digits, MatchData& match,
                std::vector<std::string>& kinds) {
  for (const Row& row : rows) {
    if (row.gate != nullptr && !row.gate(text, digits)) continue;
    if (apply(row, text, match)) push_unique(kinds, row.kind);
  }
}

constexpr std::string_view kPersonToken = "[PERSON]";

bool mask_persons(const Tables& t, std::string& text, MatchData& match) {
  size_t replaced = 0;
  if ((has(text, ":") || has(text, "：")) && has_any(text, {"氏名", "担当", "名前", "宛名"})) {
    replaced += replace_all(t.person_label, text, match, [&](std::string& out, const MatchData& m) {
      out.append(m.group(text, 1));
      out.append(m.group(text, 2));
      out.append(kPersonToken);
      return true;
    });
  }
  if (has_any(text, {"様", "さま", "殿", "氏"})) {
    replaced += replace_all(t.person_honorific, text, match, [&](std::string& out, const MatchData& m) {
      std::string_view found = m.group(text, 0);
      // Greetings and set phrases ("各位", "お客様", "様々") are not names.
      if (has_any(found, {"皆様", "お客様", "御中", "様々", "神様", "各位"})) return false;
      out.append(kPersonToken);
      return true;
    });
  }
  return replaced > 0;
}

bool ascii_digits_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void replace_literal(std::string& text, std::string_view term, std::string_view token) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, copied)) {
    out.append(text, copied, at - copied);
    out.append(token);
    copied = at + term.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void apply_entities(std::span<const helper::OcrEntity> entities, std::string& text, std::vector<std::string>& kinds) {
  for (const auto& entity : entities) {
    const std::string term = text::trim(text::lossy_utf8(entity.text));
    if (text::code_points(term) < 2 || ascii_digits_only(term)) continue;
    if (!has(text, term)) continue;
    if (entity.kind == "person") {
      replace_literal(text, term, kPersonToken);
      push_unique(kinds, "person");
    } else if (entity.kind == "place") {
      push_unique(kinds, "place");
    } else if (entity.kind == "organization") {
      push_unique(kinds, "organization");
    }
  }
}

}  // namespace

void push_unique(std::vector<std::string>& kinds, std::string_view kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
}

MaskResult mask(std::string_view input, std::span<const helper::OcrEntity> entities) {
  const Tables& t = tables();
  MaskResult result;
  std::string& text = result.masked_text;
  text = text::lossy_utf8(input);
  std::vector<std::string>& kinds = result.pii_detected;
  if (text.empty()) return result;

  MatchData match;
  const DigitProfile digits = profile_digits(text);
  apply_rows(t.secret, text, digits, match, kinds);
  apply_rows(t.simple, text, digits, match, kinds);
  if (mask_persons(t, text, match)) push_unique(kinds, "person");
  if (t.number.gate(text, digits) && apply(t.number, text, match)) push_unique(kinds, t.number.kind);
  apply_entities(entities, text, kinds);
  return result;
}

}  // namespace ordovane::masker
