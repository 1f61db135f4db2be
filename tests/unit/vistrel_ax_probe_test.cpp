#include "capture/core/ax_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/platform/linux/sim_platform.h"

namespace vistrel {
namespace {

using sim::ScenarioElement;
using sim::Ref;
using sim::Value;
using Attributes = std::map<std::string, Value>;

constexpr int32_t kPid = 501;

ScenarioElement el(std::string id, Attributes attributes, std::vector<ScenarioElement> children = {}) {
  return ScenarioElement{std::move(id), std::move(attributes), std::move(children), {}};
}

// Every read of the probe passes through here, so a test can see which attributes it asked for.
class ReadLog final : public platform::Accessibility {
 public:
  explicit ReadLog(platform::Accessibility& inner) : inner_(inner) {}
  platform::ElementRef system_wide() override { return inner_.system_wide(); }
  platform::ElementRef application(int32_t pid) override { return inner_.application(pid); }
  void set_messaging_timeout(const platform::ElementRef& e, float seconds) override {
    inner_.set_messaging_timeout(e, seconds);
  }
  platform::ElementRef element_at_position(const platform::ElementRef& e, float x, float y) override {
    return inner_.element_at_position(e, x, y);
  }
  std::optional<platform::AXValue> copy_attribute(const platform::ElementRef& e, std::string_view name) override {
    reads.emplace_back(name);
    return inner_.copy_attribute(e, name);
  }
  size_t count(std::string_view name) const { return static_cast<size_t>(std::count(reads.begin(), reads.end(), name)); }

  std::vector<std::string> reads;

 private:
  platform::Accessibility& inner_;
};

// One application with the given windows; the point (10, 10) hits `hit` when given.
class Desktop {
 public:
  explicit Desktop(std::vector<ScenarioElement> windows, std::optional<std::string> hit = std::nullopt,
                   Attributes app_attributes = {}) {
    sim::Scenario s = sim::quiet_desktop();
    s.time = sim::TimeMode::virtual_time;
    s.apps.clear();
    s.front.reset();
    sim::ScenarioApp app;
    app.pid = kPid;
    app.name = "Mail";
    app.attributes = std::move(app_attributes);
    app.windows = std::move(windows);
    s.with_app(std::move(app));
    if (hit) s.hits.push_back({platform::Rect{{0, 0}, {20, 20}}, *hit});
    sim_.emplace(std::move(s), std::nullopt);
    log_.emplace(sim_->platform().accessibility);
    probe_.emplace(*log_);
  }

  AXProbe& probe() { return *probe_; }
  ReadLog& log() { return *log_; }
  std::optional<AXTarget> target() { return probe_->element_at({10, 10}, kPid); }
  std::vector<std::string> calls() { return sim_->calls(); }

 private:
  std::optional<sim::SimPlatform> sim_;
  std::optional<ReadLog> log_;
  std::optional<AXProbe> probe_;
};

TEST(AXProbe, ElementUnderThePointerIsDescribed) {
  Desktop desktop({el("win", {{"AXRole", "AXWindow"}, {"AXTitle", "Inbox"}},
                      {el("toolbar", {{"AXRole", "AXToolbar"}},
                          {el("reply", {{"AXRole", "AXButton"}, {"AXTitle", "Reply"}}),
                           el("send",
                              {{"AXRole", "AXButton"},
                               {"AXSubrole", "AXDefaultButton"},
                               {"AXTitle", "Send"},
                               {"AXIdentifier", "send-button"},
                               {"AXRoleDescription", "button"},
                               {"AXHelp", "Send the message"},
                               {"AXPosition", platform::Point{12.5, 40}},
                               {"AXSize", platform::Size{80, 24}}}),
                           el("", {{"AXRole", "AXImage"}, {"AXDescription", "attachment"}}),
                           el("", {{"AXRole", "AXGroup"}})})})},
                  "send");
  AXTarget want;
  want.role = "AXButton";
  want.subrole = "AXDefaultButton";
  want.label = "Send";
  want.identifier = "send-button";
  want.role_description = "button";
  want.help = "Send the message";
  want.path = {"AXApplication", "AXWindow", "AXToolbar", "AXButton"};
  want.frame = std::array<double, 4>{12.5, 40, 80, 24};
  want.window_title = "Inbox";
  want.nearby_text = {"Reply", "Send", "attachment"};
  want.secure = false;
  EXPECT_EQ(desktop.target(), want);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"timeout system 0.3"}));
}

TEST(AXProbe, LabelIsTitleElseDescriptionElseValueAsText) {
  struct Case {
    const char* name;
    Attributes attributes;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"title first", {{"AXTitle", "OK"}, {"AXDescription", "confirm"}, {"AXValue", "v"}}, "OK"},
      {"empty title", {{"AXTitle", ""}, {"AXDescription", "confirm"}}, "confirm"},
      {"text field value", {{"AXValue", "draft text"}}, "draft text"},
      {"ticked check box", {{"AXValue", int64_t{1}}}, "1"},
      {"Boolean", {{"AXValue", true}}, "1"},
      {"slider", {{"AXValue", 0.25}}, "0.25"},
      {"title is a number", {{"AXTitle", int64_t{-42}}}, "-42"},
      {"value of another type", {{"AXValue", platform::AXUnknown{"AXValueRange"}}}, std::nullopt},
      {"value is a list", {{"AXValue", Value::List{"a"}}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attributes attributes = c.attributes;
    attributes.emplace("AXRole", "AXCheckBox");
    Desktop desktop({el("win", {{"AXRole", "AXWindow"}}, {el("target", attributes)})}, "target");
    auto target = desktop.target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->label, c.label);
  }
}

TEST(AXProbe, SecureFieldKeepsEverythingButItsValueWhichIsNeverRead) {
  for (const auto& [role, subrole] : {std::pair<std::string, std::string>{"AXTextField", "AXSecureTextField"},
                                      {"AXSecureTextField", ""}}) {
    SCOPED_TRACE(role);
    Attributes attributes{{"AXRole", role},
                          {"AXValue", "hunter2"},
                          {"AXIdentifier", "password"},
                          {"AXPosition", platform::Point{1, 2}},
                          {"AXSize", platform::Size{3, 4}}};
    if (!subrole.empty()) attributes.emplace("AXSubrole", subrole);
    Desktop desktop({el("win", {{"AXRole", "AXWindow"}, {"AXTitle", "Sign in"}},
                        {el("pw", attributes), el("", {{"AXTitle", "Password"}})})},
                    "pw");
    auto target = desktop.target();
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->secure);
    EXPECT_EQ(target->label, std::nullopt);
    EXPECT_EQ(target->role, role);
    EXPECT_EQ(target->identifier, "password");
    EXPECT_EQ(target->window_title, "Sign in");
    EXPECT_EQ(target->nearby_text, (std::vector<std::string>{"Password"}));
    EXPECT_EQ(target->frame, (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_EQ(desktop.log().count("AXValue"), 0u);
  }
  // A secure field with a title still has no label.
  Desktop titled({el("win", {{"AXRole", "AXWindow"}},
                     {el("pw", {{"AXRole", "AXSecureTextField"}, {"AXTitle", "Password"}})})},
                 "pw");
  EXPECT_EQ(titled.target()->label, std::nullopt);
}

TEST(AXProbe, NoElementNoTarget) {
  Desktop nothing({el("win", {{"AXRole", "AXWindow"}})});
  EXPECT_EQ(nothing.target(), std::nullopt);

  sim::Scenario s = sim::quiet_desktop();
  s.apps.front().unresponsive = true;
  s.apps.front().windows = {el("w", {{"AXRole", "AXWindow"}})};
  s.hits.push_back({platform::Rect{{0, 0}, {20, 20}}, "w"});
  sim::SimPlatform sim(std::move(s), std::nullopt);
  AXProbe probe(sim.platform().accessibility);
  EXPECT_EQ(probe.element_at({10, 10}, std::nullopt), std::nullopt);
}

// A chain of `depth` elements below the window, each with role "L1", "L2", …; returns the window.
ScenarioElement chain(int depth, Attributes leaf = {}) {
  ScenarioElement node = el("leaf", std::move(leaf));
  node.attributes.try_emplace("AXRole", "L" + std::to_string(depth));
  for (int level = depth - 1; level >= 1; --level) {
    node = el("", {{"AXRole", "L" + std::to_string(level)}}, {std::move(node)});
  }
  return el("win", {{"AXRole", "AXWindow"}, {"AXTitle", "Deep"}}, {std::move(node)});
}

TEST(AXProbe, AncestorWalkStopsAfterTwentyElements) {
  struct Case {
    int depth;                  // of the element below its window
    size_t path;                // roles in the path
    std::string outermost;
    std::optional<std::string> window;
  };
  const Case cases[] = {
      {18, 20, "AXApplication", "Deep"},  // element, 17 above it, window, application
      {19, 20, "AXWindow", "Deep"},
      {20, 20, "L1", std::nullopt},
      {25, 20, "L6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    Desktop desktop({chain(c.depth)}, "leaf");
    auto target = desktop.target();
    ASSERT_TRUE(target);
    ASSERT_EQ(target->path.size(), c.path);
    EXPECT_EQ(target->path.front(), c.outermost);
    EXPECT_EQ(target->path.back(), "L" + std::to_string(c.depth));
    EXPECT_EQ(target->window_title, c.window);
  }
}

TEST(AXProbe, AncestorWalkEndsAtAMissingFailingOrForeignParent) {
  struct Case {
    const char* name;
    ScenarioElement leaf;
    std::vector<std::string> path;
    std::vector<std::string> nearby;
  };
  ScenarioElement failing = el("leaf", {{"AXRole", "AXButton"}, {"AXTitle", "Go"}});
  failing.failing = {"AXParent"};
  const Case cases[] = {
      {"failing parent copy", failing, {"AXButton"}, {}},
      {"parent is text", el("leaf", {{"AXRole", "AXButton"}, {"AXParent", "the window"}}), {"AXButton"}, {}},
      {"parent is a list", el("leaf", {{"AXRole", "AXButton"}, {"AXParent", Value::List{Ref{"win"}}}}), {"AXButton"},
       {}},
      {"parent without a role",
       el("leaf", {{"AXRole", "AXButton"}, {"AXTitle", "Go"}, {"AXParent", Ref{"bare"}}}),
       {"AXButton"},
       {"Go"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop({el("win", {{"AXRole", "AXWindow"}}, {c.leaf}),
                     el("bare", {{"AXParent", platform::AXUnknown{"none"}}, {"AXChildren", Value::List{Ref{"leaf"}}}})},
                    "leaf");
    auto target = desktop.target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->nearby_text, c.nearby);
  }
}

TEST(AXProbe, ParentCycleIsWalkedTwentyElementsAndNoFurther) {
  Desktop desktop({el("a", {{"AXRole", "A"}, {"AXParent", Ref{"b"}}}),
                   el("b", {{"AXRole", "B"}, {"AXParent", Ref{"a"}}})},
                  "a");
  auto target = desktop.target();
  ASSERT_TRUE(target);
  ASSERT_EQ(target->path.size(), 20u);
  EXPECT_EQ(target->path.front(), "B");
  EXPECT_EQ(target->path.back(), "A");
  // The walk reads each element's parent once, and not the twentieth's.
  EXPECT_LE(desktop.log().count("AXParent"), 20u);
}

TEST(AXProbe, WindowTitleIsTheOutermostWindowReached) {
  Desktop nested({el("outer", {{"AXRole", "AXWindow"}, {"AXTitle", "Outer"}},
                     {el("inner", {{"AXRole", "AXWindow"}, {"AXTitle", "Inner"}}, {el("x", {{"AXRole", "AXButton"}})})})},
                 "x");
  EXPECT_EQ(nested.target()->window_title, "Outer");
  Desktop untitled({el("outer", {{"AXRole", "AXWindow"}},
                       {el("inner", {{"AXRole", "AXWindow"}, {"AXTitle", "Inner"}}, {el("x", {{"AXRole", "AXButton"}})})})},
                   "x");
  EXPECT_EQ(untitled.target()->window_title, std::nullopt);
}

TEST(AXProbe, NearbyTextsComeFromTheFirstEightChildrenAndAreCutToSix) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> titles;  // of the parent's children; the first is the element
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ninth and later never read",
       {"c0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "c7", "c8", "c9"},
       {"c0", "c7"}},
      {"more than six texts", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}, {"c0", "c1", "c2", "c3", "c4", "c5"}},
      {"only the element", {std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScenarioElement> kids;
    for (size_t i = 0; i < c.titles.size(); ++i) {
      Attributes a{{"AXRole", "AXStaticText"}};
      if (c.titles[i]) a.emplace("AXTitle", *c.titles[i]);
      kids.push_back(el(i == 0 ? "x" : "", a));
    }
    Desktop desktop({el("win", {{"AXRole", "AXWindow"}}, {el("list", {{"AXRole", "AXList"}}, kids)})}, "x");
    auto target = desktop.target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->nearby_text, c.want);
  }
  // Description is the second choice, and a failing title copy falls back to it.
  ScenarioElement failing = el("", {{"AXTitle", "hidden"}, {"AXDescription", "shown"}});
  failing.failing = {"AXTitle"};
  Desktop fallback({el("win", {{"AXRole", "AXWindow"}},
                       {el("x", {{"AXRole", "AXButton"}, {"AXDescription", "close"}}), failing})},
                   "x");
  EXPECT_EQ(fallback.target()->nearby_text, (std::vector<std::string>{"close", "shown"}));
}

TEST(AXProbe, ChildrenMustAllBeElements) {
  sim::Scenario s = sim::quiet_desktop();
  s.apps.front().windows = {el("p", {{"AXChildren", Value::List{Ref{"q"}, "text"}}}), el("q", {}),
                            el("r", {{"AXChildren", Value::List{Ref{"q"}}}})};
  s.hits = {{platform::Rect{{0, 0}, {1, 1}}, "p"}, {platform::Rect{{1, 0}, {1, 1}}, "r"}};
  sim::SimPlatform sim(std::move(s), std::nullopt);
  auto& ax = sim.platform().accessibility;
  AXProbe probe(ax);
  EXPECT_TRUE(probe.children(ax.element_at_position(ax.system_wide(), 0.5f, 0.5f)).empty());
  EXPECT_EQ(probe.children(ax.element_at_position(ax.system_wide(), 1.5f, 0.5f)).size(), 1u);
}

TEST(AXProbe, FrameNeedsAPointAndASize) {
  struct Case {
    const char* name;
    Attributes attributes;
    std::optional<std::array<double, 4>> want;
  };
  const Case cases[] = {
      {"both", {{"AXPosition", platform::Point{-5, 7.5}}, {"AXSize", platform::Size{10, 0}}},
       std::array<double, 4>{-5, 7.5, 10, 0}},
      {"no size", {{"AXPosition", platform::Point{1, 2}}}, std::nullopt},
      {"size of the wrong type", {{"AXPosition", platform::Point{1, 2}}, {"AXSize", platform::Point{3, 4}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attributes a = c.attributes;
    a.emplace("AXRole", "AXButton");
    Desktop desktop({el("win", {{"AXRole", "AXWindow"}}, {el("x", a)})}, "x");
    EXPECT_EQ(desktop.target()->frame, c.want);
  }
}

TEST(AXProbe, FrontWindowIsFocusedElseMain) {
  struct Case {
    const char* name;
    Attributes app;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"focused", {{"AXFocusedWindow", Ref{"one"}}, {"AXMainWindow", Ref{"two"}}}, "One"},
      {"main", {{"AXMainWindow", Ref{"two"}}}, "Two"},
      {"focused is not an element", {{"AXFocusedWindow", "One"}, {"AXMainWindow", Ref{"two"}}}, "Two"},
      {"neither", {}, std::nullopt},
      {"untitled", {{"AXFocusedWindow", Ref{"three"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop({el("one", {{"AXRole", "AXWindow"}, {"AXTitle", "One"}}),
                     el("two", {{"AXRole", "AXWindow"}, {"AXTitle", "Two"}}), el("three", {{"AXRole", "AXWindow"}})},
                    std::nullopt, c.app);
    EXPECT_EQ(desktop.probe().front_window_title(kPid), c.title);
    EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"timeout app 501 0.2"}));
  }
  Desktop desktop(std::vector<ScenarioElement>{});
  EXPECT_EQ(desktop.probe().front_window_title(999), std::nullopt);
  EXPECT_EQ(desktop.probe().front_url(999), std::nullopt);
}

// The focused window holding `kids`.
Desktop window_with(std::vector<ScenarioElement> kids) {
  return Desktop({el("win", {{"AXRole", "AXWindow"}}, std::move(kids))}, std::nullopt,
                 {{"AXFocusedWindow", Ref{"win"}}});
}

ScenarioElement web_area(Value url) { return el("", {{"AXRole", "AXWebArea"}, {"AXURL", std::move(url)}}); }

// A web area `depth` levels below the window.
ScenarioElement web_at_depth(int depth) {
  ScenarioElement node = web_area(platform::AXUrl{"https://deep.example/"});
  for (int level = depth - 1; level >= 1; --level) node = el("", {{"AXRole", "AXGroup"}}, {std::move(node)});
  return node;
}

TEST(AXProbe, AddressIsThatOfTheFirstWebAreaBreadthFirst) {
  struct Case {
    const char* name;
    std::vector<ScenarioElement> kids;
    std::optional<std::string> want;
  };
  std::vector<ScenarioElement> fillers_399(398, el("", {{"AXRole", "AXGroup"}}));
  fillers_399.push_back(web_area(platform::AXUrl{"https://edge.example/"}));
  std::vector<ScenarioElement> fillers_400(399, el("", {{"AXRole", "AXGroup"}}));
  fillers_400.push_back(web_area(platform::AXUrl{"https://beyond.example/"}));
  const Case cases[] = {
      {"address value", {web_area(platform::AXUrl{"https://mail.example/inbox?id=1"})}, "https://mail.example/inbox?id=1"},
      {"text value", {web_area("about:blank")}, "about:blank"},
      {"other value", {web_area(int64_t{3})}, std::nullopt},
      {"no address", {el("", {{"AXRole", "AXWebArea"}})}, std::nullopt},
      {"first met decides",
       {el("", {{"AXRole", "AXGroup"}}, {web_area(platform::AXUrl{"https://second.example/"})}),
        el("", {{"AXRole", "AXWebArea"}})},
       std::nullopt},
      {"shallower wins", {el("", {{"AXRole", "AXGroup"}}, {web_at_depth(1)}), web_area("https://near.example/")},
       "https://near.example/"},
      {"depth 12", {web_at_depth(12)}, "https://deep.example/"},
      {"depth 13", {web_at_depth(13)}, std::nullopt},
      {"400th examined", fillers_399, "https://edge.example/"},
      {"401st", fillers_400, std::nullopt},
      {"no web area", {el("", {{"AXRole", "AXGroup"}})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop = window_with(c.kids);
    EXPECT_EQ(desktop.probe().front_url(kPid), c.want);
    EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"timeout app 501 0.2"}));
  }
}

TEST(AXProbe, AddressSearchIsBoundedInACycle) {
  Desktop desktop = window_with({el("loop", {{"AXRole", "AXGroup"}, {"AXChildren", Value::List{Ref{"win"}, Ref{"loop"}}}})});
  EXPECT_EQ(desktop.probe().front_url(kPid), std::nullopt);
  EXPECT_EQ(desktop.log().count("AXRole"), 400u);
}

// `n` characters of three bytes each, so a cut by bytes would land inside one.
std::string wide(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += "\u3042";
  return out;
}

TEST(AXProbe, EveryTextFromTheScreenIsCutToItsBoundOnACharacter) {
  const std::string over = wide(3000);            // beyond every bound
  const std::string megabyte = wide(350'000);     // a text view's whole text
  std::vector<ScenarioElement> siblings{el("tv", {{"AXRole", over},
                                                  {"AXSubrole", over},
                                                  {"AXValue", megabyte},
                                                  {"AXIdentifier", over},
                                                  {"AXRoleDescription", over},
                                                  {"AXHelp", over}})};
  for (int i = 0; i < 7; ++i) siblings.push_back(el("", {{"AXTitle", over}}));
  Desktop desktop({el("win", {{"AXRole", "AXWindow"}, {"AXTitle", over}},
                      {el("", {{"AXRole", "AXWebArea"}, {"AXURL", platform::AXUrl{over}}}),
                       el("group", {{"AXRole", over}}, std::move(siblings))})},
                  "tv", {{"AXFocusedWindow", Ref{"win"}}});
  const std::string name = wide(AXProbe::kMaxNameLength), text = wide(AXProbe::kMaxTextLength);

  auto target = desktop.target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->label, wide(AXProbe::kMaxLabelLength));
  EXPECT_EQ(target->role, name);
  EXPECT_EQ(target->subrole, name);
  EXPECT_EQ(target->identifier, name);
  EXPECT_EQ(target->role_description, name);
  EXPECT_EQ(target->help, text);
  EXPECT_EQ(target->window_title, text);
  EXPECT_EQ(target->path, (std::vector<std::string>{"AXApplication", "AXWindow", name, name}));
  EXPECT_EQ(target->nearby_text, std::vector<std::string>(6, text));
  EXPECT_EQ(desktop.probe().front_window_title(kPid), text);
  EXPECT_EQ(desktop.probe().front_url(kPid), wide(AXProbe::kMaxUrlLength));
}

TEST(AXProbe, TextsAtTheirBoundStayWholeAndBrokenTextIsRepaired) {
  Desktop exact({el("win", {{"AXRole", "AXWindow"}}, {el("x", {{"AXRole", "AXButton"}, {"AXTitle", wide(2000)}})})},
                "x");
  EXPECT_EQ(exact.target()->label, wide(2000));

  // A lone continuation byte is one character, written as U+FFFD, so it is repaired here already.
  Desktop broken({el("win", {{"AXRole", "AXWindow"}},
                     {el("x", {{"AXRole", "AXButton"}, {"AXTitle", std::string("a\x80" "b")}})})},
                 "x");
  EXPECT_EQ(broken.target()->label, "a\uFFFDb");
}

TEST(AXProbe, ScenarioFileGivesHitRectanglesAndFailingCopies) {
  auto scenario = sim::parse_scenario(R"({
    "apps": [{"pid": 501, "name": "Notes", "windows": [
      {"id": "w", "attributes": {"AXRole": "AXWindow", "AXTitle": "Notes"}, "children": [
        {"id": "field", "attributes": {"AXRole": "AXTextField", "AXTitle": "hidden", "AXValue": "typed"},
         "failing": ["AXTitle"]}]}]}],
    "hits": [{"rect": [0, 0, 100, 50], "element": "field"}]
  })");
  ASSERT_TRUE(scenario) << scenario.error();
  sim::SimPlatform sim(std::move(*scenario), std::nullopt);
  AXProbe probe(sim.platform().accessibility);
  auto target = probe.element_at({99.5, 49.5}, 501);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->label, "typed");
  EXPECT_EQ(target->path, (std::vector<std::string>{"AXApplication", "AXWindow", "AXTextField"}));
  EXPECT_EQ(probe.element_at({100, 10}, 501), std::nullopt);

  auto unknown = sim::parse_scenario(R"({"hits": [{"rect": [0, 0, 1, 1], "element": "nowhere"}]})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "hits[0]: no element \"nowhere\"");
}

}  // namespace
}  // namespace vistrel
