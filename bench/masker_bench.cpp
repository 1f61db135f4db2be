// Masking runs on every screen text the one-shot capture reads and on every text value of every
// trace line; this measures a screenful of recognised text and a window title with every rule.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/masker.h"

namespace {

// One screen region as text recognition returns it: Japanese prose, English labels, dates, amounts
// and a few findings (an e-mail address, a phone number, a name, a long number).
constexpr std::string_view kBlock =
    "受注管理システム Order Management - 案件一覧 Dashboard\n"
    "検索 Search  フィルター Filter  エクスポート Export CSV\n"
    "案件番号 No. 1024  ステータス: 対応中 In Progress  更新日 2024/04/01 10:30\n"
    "お客様からの問い合わせについて、見積書を添付のうえ回答してください。\n"
    "Please review the attached estimate and reply by Friday. Total: ¥128,000 (tax incl.)\n"
    "担当 営業部 第二課  連絡先 sales-team@example.co.jp  TEL 03-1234-5678\n"
    "山田太郎様より、納期を来週水曜日に変更したいとのご依頼がありました。\n"
    "Meeting notes: discussed the Q3 roadmap, OCR accuracy and the MVP release plan.\n"
    "請求書 Invoice #INV-2024-0042  支払期限 2024年5月31日  金額 ¥56,700\n"
    "次回の定例会議は会議室Bで14:00から開始します。資料は共有フォルダにあります。\n"
    "Last synced 3 minutes ago · 42 items · Page 1 of 5  ＜前へ 次へ＞\n"
    "注文ID 20240401123456  配送先: 関係者皆様へのご案内を参照\n";

std::string screen_text(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(kBlock);
  return out;
}

void BM_MaskScreenText(benchmark::State& state) {
  const std::string text = screen_text(20 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::masker::mask(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskScreenText)->Unit(benchmark::kMicrosecond);

// A screen with nothing to find: only the cheap tests run.
void BM_MaskCleanText(benchmark::State& state) {
  std::string line = "週次定例の議事録を確認し、Meeting notes and the roadmap review を共有します。\n";
  std::string text;
  while (text.size() < 20 * 1024) text.append(line);
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::masker::mask(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskCleanText)->Unit(benchmark::kMicrosecond);

void BM_MaskWindowTitle(benchmark::State& state) {
  std::string title = "週次定例ミーティング議事録 2024年度 第3四半期 売上見込み (営業部) - Google ドキュメント - Google Chrome";
  while (title.size() < 200) title.append(" |");
  title.resize(200);
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::masker::mask(title));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * title.size()));
}
BENCHMARK(BM_MaskWindowTitle);

}  // namespace
