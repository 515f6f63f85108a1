// Settings fixed when the executable is built, and the product's display name.
#pragma once

#include <string_view>

namespace corvane::app {

// The agent's version: the version line, the window, the update check.
extern const std::string_view agentVersion;

// The mode when no mode flag is given: "run", or "install" for builds that install themselves
// on first start. Any other value means "run".
extern const std::string_view defaultMode;

// The version of the terms of use the window asks the customer to accept.
extern const std::string_view termsVersion;

// The product's name as the customer sees it: version line, log lines, desktop entries.
inline constexpr std::string_view displayName = "KEST Corvane Remote";

}  // namespace corvane::app
