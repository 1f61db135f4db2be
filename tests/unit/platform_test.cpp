// The main program's platform layer on Linux: the permission stand-in's requests, the XDG base
// folders, the system tool runner and the address opener over it, and the parts `main` gets.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/permission_state.h"
#include "common/process.h"
#include "platform/linux/platform.h"
#include "test_support.h"

namespace ordovane {
namespace {

using platform::Access;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

class LinuxPermissionRequests : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::filesystem::path file() const { return dir_ / "ordovane-ai" / "permissions.json"; }
  void write(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), text);
  }
  std::string read() const { return files::read_all(file()).value_or("(none)"); }

  TempDir dir_;
  platform::LinuxPermissions stand_in_;
};

// A request plays the user's "allow" at the prompt: only an undetermined permission changes, and
// the answer is the grant as it stands afterwards.
TEST_F(LinuxPermissionRequests, GrantOnlyWhatIsUndetermined) {
  write(R"({"screenRecording":"undetermined","accessibility":"denied","inputMonitoring":"undetermined"})");
  EXPECT_FALSE(stand_in_.screen_capture_granted());
  EXPECT_TRUE(stand_in_.request_screen_capture());
  EXPECT_TRUE(stand_in_.screen_capture_granted());
  EXPECT_EQ(stand_in_.input_monitoring_access(), Access::kUndetermined) << "each request is for one permission";

  EXPECT_FALSE(stand_in_.request_accessibility()) << "a refusal stands";
  EXPECT_TRUE(stand_in_.request_input_monitoring());
  auto states = permission_state::load(file());
  ASSERT_TRUE(states) << states.error();
  EXPECT_EQ(*states, (permission_state::States{permission_state::State::granted, permission_state::State::denied,
                                             permission_state::State::granted}));
  EXPECT_TRUE(stand_in_.request_screen_capture()) << "asking again changes nothing";
}

TEST_F(LinuxPermissionRequests, WithoutAFileEverythingIsGrantedAndNothingWritten) {
  EXPECT_TRUE(stand_in_.request_screen_capture());
  EXPECT_TRUE(stand_in_.request_accessibility());
  EXPECT_TRUE(stand_in_.request_input_monitoring());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinuxPermissionRequests, AFileThatCannotBeUsedIsLeftAlone) {
  const std::string broken = R"({"screenRecording":"undetermined","accessibility":"maybe"})";
  write(broken);
  EXPECT_FALSE(stand_in_.request_screen_capture());
  EXPECT_EQ(read(), broken);
}

TEST(XdgBase, AbsoluteValueThenHome) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},  // relative values are ignored
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"/x/data", std::nullopt, "/x/data"},
      {std::nullopt, "", std::nullopt},
      {"rel", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::xdg_base(c.value, c.home, ".local/share"), c.expected)
        << c.value.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(LinuxPlaces, BaseFoldersFromTheEnvironmentItIsGiven) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/etc/u"}};
  platform::LinuxPlaces places([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(places.data_home(), std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(places.config_home(), std::filesystem::path("/etc/u"));
  env = {{"XDG_DATA_HOME", "/d"}};
  EXPECT_EQ(places.data_home(), std::filesystem::path("/d"));
  EXPECT_EQ(places.config_home(), std::nullopt);

  auto own = places.executable_dir();
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(std::filesystem::exists(*own / "platform_test"));
}

TEST(RunTool, OutcomesAsTexts) {
  TempDir dir;
  const auto path = [&](const char* name) { return (dir / name).string(); };
  struct Case {
    const char* name;
    const char* script;
    std::string expected;  // the output, or "error: " and the error text
  };
  const Case cases[] = {
      // Trimmed of Unicode white space (the last is U+3000).
      {"trimmed", "printf '  \\n Desk 7 \\t\\343\\200\\200\\n'", "Desk 7"},
      {"lossy", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"args", "printf '%s|' \"$@\"", "-x|one two|$HOME|*|"},
      // Standard input is connected to nothing: reading it ends at once.
      {"no-input", "cat; echo done", "done"},
      // A failed tool's output is dropped for its standard error.
      {"stderr", "echo out; echo ' no such pane ' >&2; exit 3", "error: no such pane"},
      {"lossy-stderr", "printf '\\377' >&2; exit 2", "error: \xEF\xBF\xBD"},
      {"blank-stderr", "echo '  ' >&2; exit 4", "error: " + path("blank-stderr") + " exited with exit status: 4"},
      {"silent", "echo ignored; exit 1", "error: " + path("silent") + " exited with exit status: 1"},
      {"signal", "kill -9 $$", "error: " + path("signal") + " exited with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    write_script(dir / c.name, c.script);
    // The tool's own arguments come first, the caller's after them, each one argument as it stands:
    // never split or expanded.
    auto ran = platform::run_tool({path(c.name), {"-x"}}, {"one two", "$HOME", "*"});
    EXPECT_EQ(ran ? *ran : "error: " + ran.error(), c.expected) << c.name;
  }
  auto missing = platform::run_tool({path("missing"), {}});
  ASSERT_FALSE(missing);
  const std::string not_started = "failed to run " + path("missing") + ": ";
  EXPECT_TRUE(missing.error().starts_with(not_started)) << missing.error();
  EXPECT_GT(missing.error().size(), not_started.size()) << "the cause is given";
}

TEST(ToolOpener, HandsTheAddressOverAsItsOneArgument) {
  TempDir dir;
  const auto seen = dir / "seen";
  const auto tool = write_script(dir / "open", "printf '%s\\n' \"$#\" \"$@\" > '" + seen.string() + "'");
  platform::ToolOpener opener({tool.string(), {}});
  ASSERT_TRUE(opener.open("https://example.com/a b?x=1&y=$HOME"));
  EXPECT_EQ(files::read_all(seen).value_or(""), "1\nhttps://example.com/a b?x=1&y=$HOME\n");

  std::filesystem::remove(seen);
  for (const char* address : {"", "--help", "-x"}) {
    auto refused = opener.open(address);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error(), std::string("not an address: \"") + address + "\"");
  }
  EXPECT_FALSE(std::filesystem::exists(seen)) << "a refused address never reaches the tool";

  platform::ToolOpener failing({write_script(dir / "fails", "echo 'no browser' >&2; exit 4").string(), {}});
  auto failed = failing.open("https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no browser");
}

TEST(SystemPlatform, TheStandInsMainGets) {
  platform::Platform& system = platform::system_platform();
  EXPECT_EQ(&system, &platform::system_platform()) << "made once";
  EXPECT_EQ(&system.tools, &platform::default_system_tools());
  EXPECT_EQ(system.tools.opener.program, "xdg-open");
  auto own = system.places.executable_dir();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, *process::executable_dir());
}

}  // namespace
}  // namespace ordovane
