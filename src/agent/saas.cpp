#include "agent/saas.h"

#include "common/text.h"

namespace ordovane::saas {

std::string display_name(std::string_view domain) { return text::to_lower(text::trim(domain)); }

}  // namespace ordovane::saas
