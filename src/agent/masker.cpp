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

// Room for the whole match and every group of the patterns here (the name label rule has three).
constexpr uint32_t kMaxGroups = 4;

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

// Characters some rows need, noted once for the input. Findings are only ever removed or replaced by
// tokens made of "[", "]", "_" and A to Z, so a character missing from the input stays missing, and
// these marks bound every later state of the text.
struct Marks {
  bool separator = false;     // ":", "=" or "："
  bool postal_mark = false;   // 〒
  bool year = false;          // 年
  bool label = false;         // 名 or 担 (every name label holds one)
  bool honorific = false;     // 様, 殿, 氏 or さ
  bool prefecture = false;    // 都, 道, 府 or 県
  bool municipality = false;  // 市, 区, 町, 村 or 郡
};

void note(Marks& marks, char32_t c) {
  switch (c) {
    case U'〒': marks.postal_mark = true; break;
    case U'年': marks.year = true; break;
    case U'名': case U'担': marks.label = true; break;
    case U'様': case U'殿': case U'氏': case U'さ': marks.honorific = true; break;
    case U'都': case U'道': case U'府': case U'県': marks.prefecture = true; break;
    case U'市': case U'区': case U'町': case U'村': case U'郡': marks.municipality = true; break;
    case U'：': marks.separator = true; break;
    default: break;
  }
}

// A stretch of the text between two characters of U+3000 to U+9FFF (CJK punctuation, kana,
// ideographs). No match of the digit rules or the e-mail rule holds such a character, so those rules
// search only the spans that can hold a match, not the Japanese text around them. `limit` takes in
// the character after the span, so \b sees the same neighbour as in the whole text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t limit = 0;
  size_t longest_run = 0;    // decimal digits in a row
  size_t longest_chain = 0;  // decimal digits where neighbours may be split by one blank or hyphen
  bool at_sign = false;
  bool paren = false;
};

size_t utf8_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The spans that hold a digit or an at sign, in text order; fills `marks` when given. `text` must be
// valid UTF-8.
std::vector<Span> find_spans(std::string_view text, Marks* marks) {
  std::vector<Span> spans;
  Span span;
  enum class Prev { other, digit, separator } prev = Prev::other;
  size_t run = 0;
  size_t chain = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  auto close = [&](size_t end, size_t limit) {
    span.end = end;
    span.limit = limit;
    if (span.longest_run > 0 || span.at_sign) spans.push_back(span);
    span = Span{};
    span.begin = limit;
    prev = Prev::other;
    run = 0;
    chain = 0;
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    if (lead >= 0xE3 && lead <= 0xE9) {
      // The bulk of Japanese text; none of it is a decimal digit.
      if (marks != nullptr) {
        note(*marks, static_cast<char32_t>(((lead & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      }
      if (span.longest_run > 0 || span.at_sign) {
        close(i, i + 3);
      } else {
        span.begin = i + 3;
        span.paren = false;
        prev = Prev::other;
      }
      i += 3;
      continue;
    }
    bool digit = false;
    bool separator = false;
    if (lead < 0x80) {
      digit = lead >= '0' && lead <= '9';
      separator = lead == ' ' || lead == '-';
      if (lead == '@') span.at_sign = true;
      if (lead == '(') span.paren = true;
      if (marks != nullptr && (lead == ':' || lead == '=')) marks->separator = true;
      ++i;
    } else {
      const size_t len = std::min(utf8_length(lead), n - i);
      char32_t c = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
      digit = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
      if (marks != nullptr) note(*marks, c);
      i += len;
    }
    if (digit) {
      run = prev == Prev::digit ? run + 1 : 1;
      chain = prev == Prev::other ? 1 : chain + 1;
      prev = Prev::digit;
      span.longest_run = std::max(span.longest_run, run);
      span.longest_chain = std::max(span.longest_chain, chain);
    } else if (separator && prev == Prev::digit) {
      prev = Prev::separator;
      run = 0;
    } else {
      prev = Prev::other;
      run = 0;
      chain = 0;
    }
  }
  close(n, n);
  return spans;
}

// Where a search runs: it starts at `begin` and the text ends at `limit` for it; the text before
// `begin` still counts for \b.
struct Window {
  size_t begin = 0;
  size_t limit = 0;
};

// Cheap necessary conditions: when a gate says no, the row's pattern cannot occur. A row has at most
// one of the two; a row with a span gate is searched only in the spans that pass it.
using TextGate = bool (*)(const Marks& marks);
using SpanGate = bool (*)(const Span& span);

enum class Replacement {
  token,        // the whole match becomes the token
  keep_groups,  // groups 1 and 2 stay, then the token
};

struct Row {
  Regex regex;
  std::string_view token;
  std::string_view kind;
  Replacement replacement = Replacement::token;
  TextGate text_gate = nullptr;
  SpanGate span_gate = nullptr;
};

// Replaces every non-overlapping match, leftmost first, searching the windows in order.
// `replace(out, match)` appends the replacement and returns true, or returns false to keep the match
// as it was. Returns the number of replaced matches; the text is rebuilt only when something was
// replaced.
template <class F>
size_t replace_all(const Regex& regex, std::string& text, MatchData& match, std::span<const Window> windows,
                   F&& replace) {
  size_t replaced = 0;
  size_t copied = 0;
  std::string out;
  for (const Window& window : windows) {
    const std::string_view subject(text.data(), window.limit);
    size_t offset = std::max(window.begin, copied);
    while (offset <= subject.size() && regex.find(subject, offset, match)) {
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
        if (end >= subject.size()) break;
        offset = end + utf8_length(static_cast<uint8_t>(text[end]));
      }
    }
  }
  if (replaced == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return replaced;
}

template <class F>
size_t replace_all(const Regex& regex, std::string& text, MatchData& match, F&& replace) {
  const Window whole{0, text.size()};
  return replace_all(regex, text, match, std::span<const Window>(&whole, 1), std::forward<F>(replace));
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(text, n); });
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
  Row number{Regex(R"(\d{8,})"), "[NUMBER]", "number", Replacement::token, nullptr,
             [](const Span& s) { return s.longest_run >= 8; }};

  Tables() {
    secret.reserve(8);
    simple.reserve(7);
    auto add = [](std::vector<Row>& rows, std::string_view pattern, std::string_view token, std::string_view kind) {
      rows.push_back(Row{Regex(pattern), token, kind});
      return &rows.back();
    };

    // A whole key block, up to the nearest end marker.
    add(secret, "(?s)" PEM_BEGIN ".*?" PEM_END, "[PRIVATE_KEY]", "private_key");
    // A block cut off before its end marker (a key scrolled off screen): the body runs to the end of
    // the text, so it goes too, not just the marker.
    add(secret, "(?s)" PEM_BEGIN ".*", "[PRIVATE_KEY]", "private_key");
    add(secret, R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "[JWT]", "jwt");
    add(secret, R"((?i)\b(?:postgres|postgresql|mysql|mariadb|mongodb\+srv|mongodb|redis|rediss|amqp|amqps|mssql)://\S+)",
        "[DB_URL]", "db_url");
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
        "[SECRET]", "secret");
    add(secret, R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{12,})", "[SECRET]", "secret");
    Row* credential = add(
        secret,
        R"((?i)\b(api[_\-]?key|apikey|access[_\-]?token|refresh[_\-]?token|auth[_\-]?token|client[_\-]?secret)"
        R"(|secret[_\-]?key|private[_\-]?key|password|passwd|pwd|パスワード|秘密鍵|アクセストークン))"
        R"re((\s*[:=：]\s*)"?[^\s"'&,;]{4,}"?)re",
        "[SECRET]", "secret");
    credential->replacement = Replacement::keep_groups;
    credential->text_gate = [](const Marks& m) { return m.separator; };
    add(secret, R"((?i)\b[A-Z]{2}\d{7}\b)", "[PASSPORT]", "passport")->span_gate = [](const Span& s) {
      return s.longest_run >= 7;
    };

    add(simple, R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})", "[EMAIL]", "email")->span_gate = [](const Span& s) {
      return s.at_sign;
    };
    add(simple, R"(\b(?:\d[ -]?){13,16}\b)", "[CARD]", "card")->span_gate = [](const Span& s) {
      return s.longest_chain >= 13;
    };
    add(simple, R"(\b\d{4}[ \-]\d{4}[ \-]\d{4}\b)", "[MYNUMBER]", "my_number")->span_gate = [](const Span& s) {
      return s.longest_chain >= 12;
    };
    // "+81" and three hyphenated groups need seven digits in a chain; the area code in parentheses
    // needs a parenthesis and three digits after it.
    add(simple, R"(\+81[ \-]?\d{1,4}[ \-]?\d{1,4}[ \-]?\d{3,4}|0\d{1,4}\(\d{1,4}\)\d{3,4}|\b\d{2,4}-\d{2,4}-\d{3,4}\b)",
        "[PHONE]", "phone")
        ->span_gate = [](const Span& s) { return s.longest_chain >= 7 || (s.paren && s.longest_run >= 3); };
    add(simple, R"(〒\s?\d{3}[\-‐]?\d{4})", "[POSTAL]", "postal_code")->text_gate = [](const Marks& m) {
      return m.postal_mark;
    };
    add(simple, R"((?:明治|大正|昭和|平成|令和)\s?\d{1,2}年\s?\d{1,2}月\s?\d{1,2}日)", "[DATE]", "jp_era_date")
        ->text_gate = [](const Marks& m) { return m.year; };
    add(simple, R"((?:東京都|北海道|京都府|大阪府|\p{sc:Han}{2,3}県)\p{sc:Han}{1,8}?[市区町村郡][^\s、。]{0,24})",
        "[ADDRESS]", "address")
        ->text_gate = [](const Marks& m) { return m.prefecture && m.municipality; };
  }
};

#undef PEM_BEGIN
#undef PEM_END

const Tables& tables() {
  // Never destroyed: threads that are never joined may still mask while `exit` runs destructors.
  static const Tables& instance = *new Tables();
  return instance;
}

constexpr std::string_view kPersonToken = "[PERSON]";

// The text being masked, with the spans of its current state rebuilt only when needed.
class Masking {
 public:
  // `filtered` false runs every rule over the whole text, skipping none.
  Masking(std::string& text, bool filtered) : text_(text), filtered_(filtered) { spans_ = find_spans(text_, &marks_); }

  // Applies one row; true when it replaced something.
  bool apply(const Row& row) {
    if (filtered_ && row.text_gate != nullptr && !row.text_gate(marks_)) return false;
    auto replace = [&](std::string& out, const MatchData& m) {
      if (row.replacement == Replacement::keep_groups) {
        out.append(m.group(text_, 1));
        out.append(m.group(text_, 2));
      }
      out.append(row.token);
      return true;
    };
    size_t replaced = 0;
    if (!filtered_ || row.span_gate == nullptr) {
      replaced = replace_all(row.regex, text_, match_, replace);
    } else {
      if (!spans_current_) {
        spans_ = find_spans(text_, nullptr);
        spans_current_ = true;
      }
      windows_.clear();
      for (const Span& s : spans_) {
        if (row.span_gate(s)) windows_.push_back(Window{s.begin, s.limit});
      }
      if (windows_.empty()) return false;
      replaced = replace_all(row.regex, text_, match_, windows_, replace);
    }
    if (replaced > 0) spans_current_ = false;
    return replaced > 0;
  }

  bool persons(const Tables& t) {
    size_t replaced = 0;
    if (!filtered_ || (marks_.label && marks_.separator)) {
      replaced += replace_all(t.person_label, text_, match_, [&](std::string& out, const MatchData& m) {
        out.append(m.group(text_, 1));
        out.append(m.group(text_, 2));
        out.append(kPersonToken);
        return true;
      });
    }
    if (!filtered_ || marks_.honorific) {
      replaced += replace_all(t.person_honorific, text_, match_, [&](std::string& out, const MatchData& m) {
        // Greetings and set phrases ("各位", "お客様", "様々") are not names.
        if (has_any(m.group(text_, 0), {"皆様", "お客様", "御中", "様々", "神様", "各位"})) return false;
        out.append(kPersonToken);
        return true;
      });
    }
    if (replaced > 0) spans_current_ = false;
    return replaced > 0;
  }

 private:
  std::string& text_;
  bool filtered_ = true;
  Marks marks_;
  std::vector<Span> spans_;
  bool spans_current_ = true;
  std::vector<Window> windows_;
  MatchData match_;
};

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

namespace {

MaskResult mask_with(std::string_view input, std::span<const helper::OcrEntity> entities, bool filtered) {
  const Tables& t = tables();
  MaskResult result;
  std::string& text = result.masked_text;
  text = text::lossy_utf8(input);
  std::vector<std::string>& kinds = result.pii_detected;
  if (text.empty()) return result;

  Masking masking(text, filtered);
  for (const Row& row : t.secret) {
    if (masking.apply(row)) push_unique(kinds, row.kind);
  }
  for (const Row& row : t.simple) {
    if (masking.apply(row)) push_unique(kinds, row.kind);
  }
  if (masking.persons(t)) push_unique(kinds, "person");
  if (masking.apply(t.number)) push_unique(kinds, t.number.kind);
  apply_entities(entities, text, kinds);
  return result;
}

}  // namespace

MaskResult mask(std::string_view input, std::span<const helper::OcrEntity> entities) {
  return mask_with(input, entities, true);
}

MaskResult mask_unfiltered(std::string_view input, std::span<const helper::OcrEntity> entities) {
  return mask_with(input, entities, false);
}

}  // namespace ordovane::masker
