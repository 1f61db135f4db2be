// Web-service display names: turns a host into the name of the service a person recognises
// ("Gmail", "Slack"), for today's summary of web-service usage. A fixed table; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ordovane::saas {

// The display name of the first table row whose domain equals the host or is a dot-separated suffix
// of it; otherwise the host itself, trimmed, lower-cased and without one leading "www.".
std::string display_name(std::string_view domain);

}  // namespace ordovane::saas
