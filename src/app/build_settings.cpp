// The one translation unit that sees the build's choices, so changing them rebuilds only this
// file.
#include "app/build_settings.hpp"

#ifndef CORVANE_DEFAULT_MODE
#define CORVANE_DEFAULT_MODE "run"
#endif

namespace corvane::app {

const std::string_view agentVersion = CORVANE_AGENT_VERSION;
const std::string_view defaultMode = CORVANE_DEFAULT_MODE;
const std::string_view termsVersion = "2026-09-27";

}  // namespace corvane::app
