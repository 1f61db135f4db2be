// The display-free rules of the GTK layer: where the web view may go, which tray a desktop gets,
// and how a template icon takes the tray's colour.
#include <gtest/gtest.h>

#include "framework/gtk/navigation.h"
#include "framework/gtk/tray.h"

namespace ordovane::framework::gtk {
namespace {

TEST(GtkNavigationTest, OnlyTheEmbeddedPageOrTheProgramsOwnDocumentIsShown) {
  struct Case {
    std::string url;
    bool new_window;
    bool user;
    std::string program_load;
    NavigationVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"ordovane://localhost/index.html", false, false, "", NavigationVerdict::allow},
      {"ordovane://localhost/", false, true, "", NavigationVerdict::allow},
      {"ordovane://localhost?x=1#y", false, false, "", NavigationVerdict::allow},
      // Look-alikes of the embedded origin.
      {"ordovane://localhost.example/index.html", false, false, "", NavigationVerdict::refuse},
      {"ordovane://user@localhost/index.html", false, false, "", NavigationVerdict::refuse},
      {"ORDOVANE://localhost/index.html", false, false, "", NavigationVerdict::refuse},
      // Outside addresses: to the browser only when the person followed them.
      {"https://example.com/help", false, true, "", NavigationVerdict::open_outside},
      {"http://example.com/", false, true, "", NavigationVerdict::open_outside},
      {"HTTPS://Example.com/", false, true, "", NavigationVerdict::open_outside},
      {"https://example.com/help", false, false, "", NavigationVerdict::refuse},
      {"https://bank.example@evil.example/", false, true, "", NavigationVerdict::refuse},
      {"https:///no-host", false, true, "", NavigationVerdict::refuse},
      // Nothing else, followed or not.
      {"file:///etc/passwd", false, true, "", NavigationVerdict::refuse},
      {"about:blank", false, false, "", NavigationVerdict::refuse},
      {"data:text/html,<p>x</p>", false, true, "", NavigationVerdict::refuse},
      {"javascript:alert(1)", false, true, "", NavigationVerdict::refuse},
      {"mailto:someone@example.com", false, true, "", NavigationVerdict::refuse},
      {"", false, false, "", NavigationVerdict::refuse},
      // A second window never opens inside the program, not even of the embedded page.
      {"ordovane://localhost/index.html", true, true, "", NavigationVerdict::refuse},
      {"https://example.com/", true, true, "", NavigationVerdict::open_outside},
      {"https://example.com/", true, false, "", NavigationVerdict::refuse},
      // The program's own document, at exactly its address.
      {"https://outside.example/", false, false, "https://outside.example/", NavigationVerdict::allow},
      {"https://outside.example/other", false, false, "https://outside.example/", NavigationVerdict::refuse},
      {"https://outside.example/", true, false, "https://outside.example/", NavigationVerdict::refuse},
  };
  for (const Case& c : cases) {
    NavigationRequest r;
    r.url = c.url;
    r.new_window = c.new_window;
    r.user_initiated = c.user;
    r.program_load = c.program_load;
    EXPECT_EQ(judge_navigation(r), c.verdict) << c.url << (c.new_window ? " (new window)" : "") << (c.user ? " (followed)" : "");
  }
}

TEST(GtkTrayTest, TheIndicatorOnlyWhereNoSystemTrayButAStatusNotifierHostIs) {
  EXPECT_EQ(choose_tray(true, true), TrayKind::status_icon);
  EXPECT_EQ(choose_tray(true, false), TrayKind::status_icon);
  EXPECT_EQ(choose_tray(false, true), TrayKind::indicator);
  // Neither yet: the status icon, which a system tray that starts later takes.
  EXPECT_EQ(choose_tray(false, false), TrayKind::status_icon);
}

TEST(GtkTrayTest, ATemplateIconTakesTheColourAndKeepsItsShape) {
  const std::vector<uint8_t> rgba = {0, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255};
  EXPECT_EQ(tinted(rgba, Rgb{200, 201, 202}), (std::vector<uint8_t>{200, 201, 202, 0, 200, 201, 202, 128, 200, 201, 202, 255}));
  EXPECT_TRUE(tinted({}, Rgb{1, 2, 3}).empty());
}

}  // namespace
}  // namespace ordovane::framework::gtk
