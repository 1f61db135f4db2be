#include "agent/masker.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ordovane {
namespace {

using Kinds = std::vector<std::string>;

struct Case {
  std::string in;
  std::string out;
  Kinds kinds;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = masker::mask(c.in);
    EXPECT_EQ(r.masked_text, c.out) << "input: " << c.in;
    EXPECT_EQ(r.pii_detected, c.kinds) << "input: " << c.in;
  }
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// First in this file, so the tables are built while several threads ask at once.
TEST(Masker, ParallelFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back([&out, i] { out[i] = masker::mask("山田太郎様 a@example.com 令和6年4月1日").masked_text; });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "[PERSON] [EMAIL] [DATE]");
}

// Threads that are never joined (the trace pipeline's) may still mask while the process ends.
TEST(Masker, TablesOutliveTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A handler registered before the tables are built runs after their destructor would have.
        std::atexit([] {
          std::fprintf(stderr, "%s\n", masker::mask("write to someone@example.com").masked_text.c_str());
        });
        (void)masker::mask("the first use builds the tables");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "write to \\[EMAIL\\]");
}

TEST(Masker, SecretsAndCredentials) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  expect_cases({
      {"", "", {}},
      {"token " + jwt + " end", "token [JWT] end", {"jwt"}},
      {"eyJabc.def.ghi", "eyJabc.def.ghi", {}},
      // The whole address goes before the e-mail rule could see "admin:pw@db.example.com".
      {"DSN postgres://admin:pw@db.example.com:5432/app next", "DSN [DB_URL] next", {"db_url"}},
      {"MongoDB+SRV://u:p@cluster0.example.net/x", "[DB_URL]", {"db_url"}},
      {"https://example.com/a", "https://example.com/a", {}},
      {"Authorization: Bearer abcdefghijkl", "Authorization: [SECRET]", {"secret"}},
      {"basic QWxhZGRpbjpvcGVu", "[SECRET]", {"secret"}},
      {"Bearer abcdefghijk", "Bearer abcdefghijk", {}},
      // Key name and separator stay; a value needs four characters.
      {"api_key: abcd", "api_key: [SECRET]", {"secret"}},
      {"api_key: abc", "api_key: abc", {}},
      {"PASSWORD=\"hunter22\" next", "PASSWORD=[SECRET] next", {"secret"}},
      {"client-secret = s3cr3t;x", "client-secret = [SECRET];x", {"secret"}},
      {"パスワード：abcd", "パスワード：[SECRET]", {"secret"}},
      {"旅券 TK1234567 です", "旅券 [PASSPORT] です", {"passport"}},
      {"TK12345678", "TK[NUMBER]", {"number"}},
      // Rows report in table order, whatever the order in the text.
      {"pwd=abcdefgh " + jwt, "pwd=[SECRET] [JWT]", {"jwt", "secret"}},
  });
}

TEST(Masker, VendorKeys) {
  // Built from pieces so no complete key-shaped literal sits in the source.
  const std::vector<std::string> keys = {
      "sk-" + repeat('a', 16),
      "sk-proj-" + repeat('B', 20),
      "sk_" "live_" + repeat('c', 16),
      "rk_" "test_" + repeat('d', 16),
      "gh" "p_" + repeat('e', 16),
      "gh" "s_" + repeat('E', 36),
      "github_" "pat_" + repeat('f', 20),
      "gl" "pat-" + repeat('g', 16),
      "xo" "xb-" + repeat('1', 10),
      "AK" "IA" + repeat('A', 16),
      "AS" "IA" + repeat('Z', 12),
      "AI" "za" + repeat('h', 35),
      "SG." + repeat('i', 22) + "." + repeat('j', 43),
      "do" "p_v1_" + repeat('k', 64),
      "shp" "at_" + repeat('l', 32),
      "np" "m_" + repeat('m', 36),
  };
  for (const auto& key : keys) {
    auto r = masker::mask("key " + key + " end");
    EXPECT_EQ(r.masked_text, "key [SECRET] end") << key;
    EXPECT_EQ(r.pii_detected, Kinds{"secret"}) << key;
  }
  // Too short, or glued to a word: not a key.
  for (const auto& text : {"sk-" + repeat('a', 15), "xsk-" + repeat('a', 20), "gh" "x_" + repeat('a', 20)}) {
    EXPECT_EQ(masker::mask(text).masked_text, text);
  }
}

TEST(Masker, PrivateKeyBlockIsMaskedWhole) {
  expect_cases({
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nqwerty==\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[PRIVATE_KEY]\nb",
       {"private_key"}},
      // Labels need not agree; the nearest end marker closes the block.
      {"-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY----- mid -----BEGIN PRIVATE KEY-----\nBBB\n"
       "-----END PRIVATE KEY-----",
       "[PRIVATE_KEY] mid [PRIVATE_KEY]",
       {"private_key"}},
      // Cut off before its end marker: the body to the end of the text goes with the marker.
      {"see\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nAAAABG5vbmUAAAAE", "see\n[PRIVATE_KEY]",
       {"private_key"}},
      {"-----BEGIN PRIVATE KEY-----", "[PRIVATE_KEY]", {"private_key"}},
      // Lower-case labels and public keys are not private-key markers.
      {"-----BEGIN rsa PRIVATE KEY-----\nx", "-----BEGIN rsa PRIVATE KEY-----\nx", {}},
      {"-----BEGIN PUBLIC KEY-----\nMFkw", "-----BEGIN PUBLIC KEY-----\nMFkw", {}},
  });
}

TEST(Masker, ContactDetailsAndNumbers) {
  expect_cases({
      {"TEL 03-1234-5678 mail taro@example.co.jp", "TEL [PHONE] mail [EMAIL]", {"email", "phone"}},
      {"a@example.com と a@example.com", "[EMAIL] と [EMAIL]", {"email"}},
      {"+81 3-1234-5678", "[PHONE]", {"phone"}},
      {"03(1234)5678", "[PHONE]", {"phone"}},
      {"4111 1111 1111 1111", "[CARD]", {"card"}},
      {"4111-1111-1111-1111", "[CARD]", {"card"}},
      {"1234 5678 9012", "[MYNUMBER]", {"my_number"}},
      {"123456789012", "[NUMBER]", {"number"}},
      // No word boundary between a Japanese letter and a digit: not a card, only a long number.
      {"番号4111111111111111", "番号[NUMBER]", {"number"}},
      {"１２３４５６７８", "[NUMBER]", {"number"}},
      {"１２３４５６７", "１２３４５６７", {}},
      {"〒100-0001", "[POSTAL]", {"postal_code"}},
      {"〒 100\u20100001", "[POSTAL]", {"postal_code"}},
      {"100-0001", "100-0001", {}},
      {"令和6年4月1日", "[DATE]", {"jp_era_date"}},
      {"昭和 64年 1月 7日生", "[DATE]生", {"jp_era_date"}},
      {"2024年4月1日", "2024年4月1日", {}},
      {"東京都千代田区千代田1-1 です", "[ADDRESS] です", {"address"}},
      {"神奈川県横浜市中区、近く", "[ADDRESS]、近く", {"address"}},
      {"北海道札幌市中央区北1条西2丁目。次", "[ADDRESS]。次", {"address"}},
      {"東京都内", "東京都内", {}},
      {"12345678 a@b.co", "[NUMBER] [EMAIL]", {"email", "number"}},
      // Japanese letters around a finding: \b needs a non-word neighbour, "、" and "。" are not words.
      {"TEL 03-1234-5678まで", "TEL 03-1234-5678まで", {}},
      {"TEL 03-1234-5678。", "TEL [PHONE]。", {"phone"}},
      {"カード4111 1111 1111 1111", "カード4111 [MYNUMBER]", {"my_number"}},
      {"、4111 1111 1111 1111。", "、[CARD]。", {"card"}},
      {"連絡はtaro@example.comまで", "連絡は[EMAIL]まで", {"email"}},
      {"a@example.com と b@example.com、電話 03-1234-5678、番号 12345678、旅券 AB1234567",
       "[EMAIL] と [EMAIL]、電話 [PHONE]、番号 [NUMBER]、旅券 [PASSPORT]",
       {"passport", "email", "phone", "number"}},
      // Invalid UTF-8 is repaired, never passed to the matcher.
      {"a\xff" "b 12345678", "a\uFFFDb [NUMBER]", {"number"}},
  });
}

TEST(Masker, PersonNames) {
  expect_cases({
      {"氏名: 山田太郎", "氏名:[PERSON]", {"person"}},
      {"担当者：山田 太郎です", "担当者：[PERSON]です", {"person"}},
      {"宛名 : 佐藤花子", "宛名:[PERSON]", {"person"}},
      {"山田太郎様", "[PERSON]", {"person"}},
      {"鈴木一郎殿と佐藤花子さま", "[PERSON]と[PERSON]", {"person"}},
      // "、" is not a Han character, so the greeting stays out of the name.
      {"各位、山田太郎様", "各位、[PERSON]", {"person"}},
      {"田中様", "田中様", {}},
      {"関係者皆様", "関係者皆様", {}},
      {"株式会社御中様", "株式会社御中様", {}},
      {"関係者皆様、山田太郎様", "関係者皆様、[PERSON]", {"person"}},
  });
}

TEST(Masker, EntitiesFromTextRecognition) {
  using E = helper::OcrEntity;
  struct EntityCase {
    std::string in;
    std::vector<E> entities;
    std::string out;
    Kinds kinds;
  };
  const std::vector<EntityCase> cases = {
      {"田中と田中、田中", {{" 田中 ", "person"}}, "[PERSON]と[PERSON]、[PERSON]", {"person"}},
      {"田中と1234と佐藤", {{"田", "person"}, {"1234", "person"}, {"鈴木", "person"}}, "田中と1234と佐藤", {}},
      {"大阪で会議", {{"大阪", "place"}}, "大阪で会議", {"place"}},
      {"Acme Corp の件", {{"Acme Corp", "organization"}, {"件", "person"}, {"Acme", "product"}}, "Acme Corp の件",
       {"organization"}},
      // Already replaced by a rule: nothing left to find.
      {"taro@example.com", {{"taro@example.com", "person"}}, "[EMAIL]", {"email"}},
      // Entities come after every rule, so their kinds come last.
      {"Bob 12345678 Bob", {{"Bob", "person"}, {"Bob", "place"}}, "[PERSON] [NUMBER] [PERSON]", {"number", "person"}},
      {"山田太郎様とAlice", {{"Alice", "person"}}, "[PERSON]と[PERSON]", {"person"}},
  };
  for (const auto& c : cases) {
    auto r = masker::mask(c.in, c.entities);
    EXPECT_EQ(r.masked_text, c.out) << c.in;
    EXPECT_EQ(r.pii_detected, c.kinds) << c.in;
  }
}

TEST(Masker, PushUnique) {
  Kinds kinds;
  masker::push_unique(kinds, "email");
  masker::push_unique(kinds, "phone");
  masker::push_unique(kinds, "email");
  masker::push_unique(kinds, "Email");
  EXPECT_EQ(kinds, (Kinds{"email", "phone", "Email"}));
}

// The digit rules skip texts that cannot hold enough digits; that test must count every character
// the matcher itself takes for a digit.
TEST(Masker, EveryDigitOfTheMatcherCountsTowardNumbers) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const char pattern[] = "^\\d$";
  pcre2_code* digit = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), sizeof pattern - 1, PCRE2_UTF | PCRE2_UCP,
                                    &error, &offset, nullptr);
  ASSERT_NE(digit, nullptr);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  int digits = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    if (pcre2_match(digit, reinterpret_cast<PCRE2_SPTR>(buf), static_cast<size_t>(n), 0, 0, md, nullptr) < 0) continue;
    ++digits;
    std::string eight;
    for (int i = 0; i < 8; ++i) eight.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(masker::mask("x " + eight).masked_text, "x [NUMBER]") << "U+" << std::hex << c;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(digit);
  EXPECT_GT(digits, 500);
}

// The quick scans that let rules skip a text, or search only between Japanese characters, must never
// change a result: random texts built from the pieces the rules and the scans look at must come out
// exactly as with every rule run over the whole text.
TEST(Masker, QuickScansNeverChangeTheResult) {
  const std::vector<std::string> pieces = {
      "0", "7", "1234", "5678", " ", "  ", "-", "--", "@", ".", "a", "Z", "co", "jp", "_", "\"", ";", "(", ")", "+81",
      ":", "：", "=", "\n", "\u3000", "\u3001", "\u3002", "\u3007", "\u30fc", "\u2010", "\u00e9", "\u017f", "\u212a",
      "\u0663", "\u0966", "\uff10", "\uff11", "\U0001d7ce", "\U0001f600", "\xff", "様", "さま", "殿", "氏", "県", "都",
      "道", "府", "市", "区", "町", "郡", "〒", "年", "月", "日", "令和", "氏名", "担当", "宛名", "皆様", "各位", "山田", "太郎",
      "神奈川", "千代田", "ア", "TK", "password", "パスワード", "Bearer ", "postgres://", "eyJ", "abcdefgh", "sk-",
      "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----", "4111 1111 1111 1111", "1234-5678-9012",
      "03-1234-5678", "0120(12)3456", "+81 90 1234 5678", "a.b@c.de", "111111111",
  };
  std::mt19937 random(20240401);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t n = random() % 24; n > 0; --n) text += pieces[random() % pieces.size()];
    const auto quick = masker::mask(text);
    const auto plain = masker::mask_unfiltered(text);
    ASSERT_EQ(quick.masked_text, plain.masked_text) << text;
    ASSERT_EQ(quick.pii_detected, plain.pii_detected) << text;
  }
}

}  // namespace
}  // namespace ordovane
