#include "shell/system_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_platform.h"
#include "test_support.h"

namespace ordovane {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "out: …" or "error: …", so outcomes compare as one text.
std::string outcome(const Result<std::string>& r) { return r ? "out: " + *r : "error: " + r.error(); }

TEST(RunCommand, OutcomesOfTheTool) {
  testing::TempDir dir;
  struct Case {
    const char* script;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      // Arguments arrive one by one, unsplit and unexpanded; output is trimmed.
      {"printf '\\n  %s|%s|%s \\343\\200\\200\\n' \"$1\" \"$2\" \"$3\"", {"a b", "$HOME", "*"}, "out: a b|$HOME|*"},
      {"printf 'ok\\377'", {}, "out: ok\xEF\xBF\xBD"},
      // Standard input is connected to nothing: reading it ends at once.
      {"cat; echo done", {}, "out: done"},
      {"echo out; printf '  the tool refused \\n' >&2; exit 3", {}, "error: the tool refused"},
      {"printf '\\377' >&2; exit 2", {}, "error: \xEF\xBF\xBD"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto tool = testing::write_script(dir / ("tool" + std::to_string(i++)), c.script);
    EXPECT_EQ(outcome(shell::run_command(tool.string(), c.args)), c.expected) << c.script;
  }

  auto silent = testing::write_script(dir / "silent", "echo ignored; exit 1");
  EXPECT_EQ(outcome(shell::run_command(silent.string(), {})), "error: " + silent.string() + " exited with exit status: 1");
  auto blank_err = testing::write_script(dir / "blank", "echo '  ' >&2; exit 4");
  EXPECT_EQ(outcome(shell::run_command(blank_err.string(), {})), "error: " + blank_err.string() + " exited with exit status: 4");
  auto killed = testing::write_script(dir / "killed", "kill -TERM $$");
  auto by_signal = shell::run_command(killed.string(), {});
  ASSERT_FALSE(by_signal.has_value());
  EXPECT_TRUE(by_signal.error().starts_with(killed.string() + " exited with signal: 15")) << by_signal.error();

  const std::string missing = (dir / "no-such-tool").string();
  auto not_started = shell::run_command(missing, {});
  ASSERT_FALSE(not_started.has_value());
  EXPECT_TRUE(not_started.error().starts_with("failed to run " + missing + ": ")) << not_started.error();
  EXPECT_GT(not_started.error().size(), ("failed to run " + missing + ": ").size());
}

TEST(OpenUrl, AcceptedAddresses) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://app.kestova.cloud/login?code=1", true},
      {"https://", true},
      {"http://localhost", true},
      {"http://localhost:5173/callback", true},
      {"http://localhost:", true},
      {"http://localhost/", true},
      {"http://localhost?x=1", true},
      {"http://localhost#top", true},
      {"HTTPS://app.kestova.cloud", false},
      {"Https://app.kestova.cloud", false},
      {"http://example.com", false},
      {"http://LOCALHOST", false},
      {"http://localhost.example.net/", false},
      {"http://localhost@example.net/", false},
      {"http://localhost:80@example.net/", false},
      {"http://localhost:x@example.net/", false},
      {"http://localhostx", false},
      {"http://127.0.0.1:8080/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://app.kestova.cloud", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::may_open(c.url), c.accepted) << c.url;
}

TEST(OpenUrl, RunsTheOpenerWithTheAddressAlone) {
  testing::TempDir dir;
  const auto record = dir / "record";
  auto script = testing::write_script(dir / "opener", "printf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'; echo opened");
  platform::ToolOpener opener({script.string(), {}});
  ASSERT_TRUE(shell::open_url(opener, "http://localhost:8080/a b?c=$d").has_value());
  EXPECT_EQ(read_text(record), "1\nhttp://localhost:8080/a b?c=$d\n");

  fakes::FakeOpener fake;
  EXPECT_EQ(shell::open_url(fake, "http://localhost.example.net/"), fail("only https URLs can be opened"));
  EXPECT_TRUE(fake.opened().empty()) << "a refused address never reaches the opener";

  platform::ToolOpener failing({testing::write_script(dir / "failing", "echo 'no browser' >&2; exit 3").string(), {}});
  EXPECT_EQ(shell::open_url(failing, "https://app.kestova.cloud"), fail("no browser"));
  const std::string missing = (dir / "missing").string();
  platform::ToolOpener absent({missing, {}});
  auto not_started = shell::open_url(absent, "https://app.kestova.cloud");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_TRUE(not_started.error().starts_with("failed to run " + missing + ": "));
}

}  // namespace
}  // namespace ordovane
