// Reference resolution of RFC 3986 section 5.2: the target address of a
// redirect's Location, relative or not, against the address that gave it.
#pragma once

#include <string>

namespace ai_runtime {

// The absolute address that `reference` names relative to the absolute
// address `base`: dot segments removed, a query-only reference keeping the
// base's path, the reference's fragment kept as written (a caller that sends
// the address drops it, see without_fragment).
std::string resolve_reference(const std::string& base, const std::string& reference);

// `url` without its "#..." part, which is never sent to a server.
std::string without_fragment(const std::string& url);

}  // namespace ai_runtime
