#include "agent/saas.h"

#include <gtest/gtest.h>

namespace ordovane {
namespace {

TEST(SaasNames, EveryRowCoversItsDomainAndSubdomains) {
  struct Row {
    const char* domain;
    const char* name;
  };
  const Row rows[] = {
      {"mail.google.com", "Gmail"},
      {"docs.google.com", "Googleドキュメント"},
      {"sheets.google.com", "Googleスプレッドシート"},
      {"slides.google.com", "Googleスライド"},
      {"drive.google.com", "Googleドライブ"},
      {"calendar.google.com", "Googleカレンダー"},
      {"meet.google.com", "Google Meet"},
      {"gemini.google.com", "Gemini"},
      {"notebooklm.google.com", "NotebookLM"},
      {"console.cloud.google.com", "Google Cloud"},
      {"analytics.google.com", "Googleアナリティクス"},
      {"lookerstudio.google.com", "Looker Studio"},
      {"teams.microsoft.com", "Microsoft Teams"},
      {"outlook.office.com", "Outlook"},
      {"outlook.office365.com", "Outlook"},
      {"sharepoint.com", "OneDrive / SharePoint"},
      {"onedrive.live.com", "OneDrive / SharePoint"},
      {"office.com", "Microsoft 365"},
      {"portal.azure.com", "Azure"},
      {"slack.com", "Slack"},
      {"chatwork.com", "Chatwork"},
      {"worksmobile.com", "LINE WORKS"},
      {"discord.com", "Discord"},
      {"zoom.us", "Zoom"},
      {"notion.so", "Notion"},
      {"notion.com", "Notion"},
      {"figma.com", "Figma"},
      {"canva.com", "Canva"},
      {"miro.com", "Miro"},
      {"esa.io", "esa"},
      {"docbase.io", "DocBase"},
      {"atlassian.net", "Jira / Confluence"},
      {"backlog.com", "Backlog"},
      {"backlog.jp", "Backlog"},
      {"asana.com", "Asana"},
      {"trello.com", "Trello"},
      {"linear.app", "Linear"},
      {"lightning.force.com", "Salesforce"},
      {"salesforce.com", "Salesforce"},
      {"force.com", "Salesforce"},
      {"hubspot.com", "HubSpot"},
      {"sansan.com", "Sansan"},
      {"zendesk.com", "Zendesk"},
      {"intercom.com", "Intercom"},
      {"smarthr.jp", "SmartHR"},
      {"jobcan.jp", "ジョブカン"},
      {"kingoftime.jp", "KING OF TIME"},
      {"kaonavi.jp", "カオナビ"},
      {"wantedly.com", "Wantedly"},
      {"hrmos.co", "HRMOS"},
      {"freee.co.jp", "freee"},
      {"moneyforward.com", "マネーフォワード"},
      {"rakurakuseisan.jp", "楽楽精算"},
      {"concursolutions.com", "Concur"},
      {"bill-one.com", "Bill One"},
      {"cybozu.com", "サイボウズ"},
      {"kintone.com", "kintone"},
      {"cloudsign.jp", "クラウドサイン"},
      {"docusign.com", "DocuSign"},
      {"service-now.com", "ServiceNow"},
      {"github.com", "GitHub"},
      {"gitlab.com", "GitLab"},
      {"console.aws.amazon.com", "AWS"},
      {"dash.cloudflare.com", "Cloudflare"},
      {"vercel.com", "Vercel"},
      {"datadoghq.com", "Datadog"},
      {"sentry.io", "Sentry"},
      {"chatgpt.com", "ChatGPT"},
      {"chat.openai.com", "ChatGPT"},
      {"claude.ai", "Claude"},
      {"perplexity.ai", "Perplexity"},
      {"copilot.microsoft.com", "Microsoft Copilot"},
      {"felo.ai", "Felo"},
      {"genspark.ai", "Genspark"},
  };
  static_assert(std::size(rows) == 74);
  for (const auto& row : rows) {
    const std::string domain = row.domain;
    EXPECT_EQ(saas::display_name(domain), row.name) << domain;
    EXPECT_EQ(saas::display_name("tenant." + domain), row.name) << domain;
    // Two hosts sit below a root domain of a later row, which then answers for the lookalike.
    if (domain != "outlook.office.com" && domain != "lightning.force.com") {
      EXPECT_EQ(saas::display_name("x" + domain), "x" + domain) << domain;
    }
  }
}

TEST(SaasNames, OrderCleaningAndFallback) {
  struct Case {
    const char* input;
    const char* name;
  };
  const Case cases[] = {
      // A specific host before the root domain that would also cover it.
      {"outlook.office.com", "Outlook"},
      {"www.office.com", "Microsoft 365"},
      {"xoutlook.office.com", "Microsoft 365"},
      {"acme.lightning.force.com", "Salesforce"},
      {"acme-my.sharepoint.com", "OneDrive / SharePoint"},
      {"\u3000 WWW.GitHub.COM \t", "GitHub"},
      {"notgithub.com", "notgithub.com"},
      {"  Intranet.Example.ORG ", "intranet.example.org"},
      {"www.", ""},
      {"", ""},
      {"www.www.example.com", "www.example.com"},
      {"github.com.evil.test", "github.com.evil.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(saas::display_name(c.input), c.name) << c.input;
}

}  // namespace
}  // namespace ordovane
