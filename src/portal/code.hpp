// The engineer's code as the customer typed it, made into what the portal is asked about. The
// window and the join client both apply it, so the window can refuse an empty code itself.
#pragma once

#include <string>
#include <string_view>

namespace corvane::portal {

// The code with every Unicode white-space character and every hyphen-minus removed, wherever
// they stand. Everything else, other dashes, letter case and bytes that are not valid UTF-8
// included, passes unchanged. Pure; any thread.
std::string NormalizeCode(std::string_view code);

}  // namespace corvane::portal
