// The shell's way to the operating system's command-line tools: `run_command`, which runs one tool
// and turns its end into a result text or an error text, and `open_url`, the page command that opens
// an address in the default browser through the platform's opener tool.
//
// Called on the thread that answers the page's synchronous commands (and by the commands that open
// the privacy panes). Nothing is kept between calls; each call starts its own child and blocks its
// caller until that child has ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/opener.h"
#include "platform/system_tools.h"

namespace ordovane::shell {

inline constexpr std::string_view kOnlyHttpsUrls = "only https URLs can be opened";

// Runs `program` (an absolute path, or a name looked up on PATH) with `args`, without a shell, its
// standard input connected to nothing, and waits for its end. Gives its standard output decoded as
// UTF-8 (invalid sequences replaced) and trimmed of white space. Errors: "failed to run {program}:
// {cause}" when it cannot be started; when it ends unsuccessfully, its standard error decoded and
// trimmed the same way, or "{program} exited with {status}" when that is empty.
Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args);

// Whether the page may have `url` opened: an "https://" address, or one of this computer's own
// ("http://localhost", then nothing, a numeric port, or a path, query or fragment).
bool may_open(std::string_view url);

// Opens `url` with the platform's `opener` after `may_open` allowed it. Errors: "only https URLs can
// be opened", or the opener's text (its tool's, as `run_command` words it).
Result<void> open_url(platform::Opener& opener, const std::string& url);

}  // namespace ordovane::shell
