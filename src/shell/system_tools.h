// The desktop shell's system tools (the platform layer's tool runner is platform/system_tools.h):
// `open_url`, the page command that opens an address in the default browser through the platform's
// opener tool, and `may_open`, which addresses the page may have opened.
//
// Called on the thread that answers the page's synchronous commands (and by the commands that open
// the privacy panes). Nothing is kept between calls; each call starts its own child and blocks its
// caller until that child has ended.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/opener.h"

namespace ordovane::shell {

inline constexpr std::string_view kOnlyHttpsUrls = "only https URLs can be opened";

// Whether the page may have `url` opened: an "https://" address, or one of this computer's own
// ("http://localhost", then nothing, a numeric port, or a path, query or fragment).
bool may_open(std::string_view url);

// Opens `url` with the platform's `opener` after `may_open` allowed it. Errors: "only https URLs can
// be opened", or the opener's text (its tool's, as `platform::run_tool` words it).
Result<void> open_url(platform::Opener& opener, const std::string& url);

}  // namespace ordovane::shell
