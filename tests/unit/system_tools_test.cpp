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
