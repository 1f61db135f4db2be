#include "agent/saas.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace ordovane::saas {
namespace {

struct Row {
  std::string_view domain;
  std::string_view name;
};

// Tried in order, so a specific host must come before a root domain that also covers it
// ("outlook.office.com" before "office.com").
constexpr std::array kRows = {
    Row{"mail.google.com", "Gmail"},
    Row{"docs.google.com", "Googleドキュメント"},
    Row{"sheets.google.com", "Googleスプレッドシート"},
    Row{"slides.google.com", "Googleスライド"},
    Row{"drive.google.com", "Googleドライブ"},
    Row{"calendar.google.com", "Googleカレンダー"},
    Row{"meet.google.com", "Google Meet"},
    Row{"gemini.google.com", "Gemini"},
    Row{"notebooklm.google.com", "NotebookLM"},
    Row{"console.cloud.google.com", "Google Cloud"},
    Row{"analytics.google.com", "Googleアナリティクス"},
    Row{"lookerstudio.google.com", "Looker Studio"},
    Row{"teams.microsoft.com", "Microsoft Teams"},
    Row{"outlook.office.com", "Outlook"},
    Row{"outlook.office365.com", "Outlook"},
    Row{"sharepoint.com", "OneDrive / SharePoint"},
    Row{"onedrive.live.com", "OneDrive / SharePoint"},
    Row{"office.com", "Microsoft 365"},
    Row{"portal.azure.com", "Azure"},
    Row{"slack.com", "Slack"},
    Row{"chatwork.com", "Chatwork"},
    Row{"worksmobile.com", "LINE WORKS"},
    Row{"discord.com", "Discord"},
    Row{"zoom.us", "Zoom"},
    Row{"notion.so", "Notion"},
    Row{"notion.com", "Notion"},
    Row{"figma.com", "Figma"},
    Row{"canva.com", "Canva"},
    Row{"miro.com", "Miro"},
    Row{"esa.io", "esa"},
    Row{"docbase.io", "DocBase"},
    Row{"atlassian.net", "Jira / Confluence"},
    Row{"backlog.com", "Backlog"},
    Row{"backlog.jp", "Backlog"},
    Row{"asana.com", "Asana"},
    Row{"trello.com", "Trello"},
    Row{"linear.app", "Linear"},
    Row{"lightning.force.com", "Salesforce"},
    Row{"salesforce.com", "Salesforce"},
    Row{"force.com", "Salesforce"},
    Row{"hubspot.com", "HubSpot"},
    Row{"sansan.com", "Sansan"},
    Row{"zendesk.com", "Zendesk"},
    Row{"intercom.com", "Intercom"},
    Row{"smarthr.jp", "SmartHR"},
    Row{"jobcan.jp", "ジョブカン"},
    Row{"kingoftime.jp", "KING OF TIME"},
    Row{"kaonavi.jp", "カオナビ"},
    Row{"wantedly.com", "Wantedly"},
    Row{"hrmos.co", "HRMOS"},
    Row{"freee.co.jp", "freee"},
    Row{"moneyforward.com", "マネーフォワード"},
    Row{"rakurakuseisan.jp", "楽楽精算"},
    Row{"concursolutions.com", "Concur"},
    Row{"bill-one.com", "Bill One"},
    Row{"cybozu.com", "サイボウズ"},
    Row{"kintone.com", "kintone"},
    Row{"cloudsign.jp", "クラウドサイン"},
    Row{"docusign.com", "DocuSign"},
    Row{"service-now.com", "ServiceNow"},
    Row{"github.com", "GitHub"},
    Row{"gitlab.com", "GitLab"},
    Row{"console.aws.amazon.com", "AWS"},
    Row{"dash.cloudflare.com", "Cloudflare"},
    Row{"vercel.com", "Vercel"},
    Row{"datadoghq.com", "Datadog"},
    Row{"sentry.io", "Sentry"},
    Row{"chatgpt.com", "ChatGPT"},
    Row{"chat.openai.com", "ChatGPT"},
    Row{"claude.ai", "Claude"},
    Row{"perplexity.ai", "Perplexity"},
    Row{"copilot.microsoft.com", "Microsoft Copilot"},
    Row{"felo.ai", "Felo"},
    Row{"genspark.ai", "Genspark"},
};
static_assert(kRows.size() == 74);

// The host itself or any host below it; a host that merely ends in the same letters is another site.
bool covers(std::string_view domain, std::string_view host) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string display_name(std::string_view domain) {
  std::string host = text::to_lower(text::trim(domain));
  if (host.starts_with("www.")) host.erase(0, 4);
  for (const auto& row : kRows) {
    if (covers(row.domain, host)) return std::string(row.name);
  }
  return host;
}

}  // namespace ordovane::saas
