// The one translation unit that sees the build's portal key, so changing the key rebuilds
// only this file.
#include "config/config.hpp"

#ifndef CORVANE_PORTAL_PUBLIC_KEY
#define CORVANE_PORTAL_PUBLIC_KEY ""
#endif

namespace corvane::config {

const std::string_view PortalPublicKeyPinned = CORVANE_PORTAL_PUBLIC_KEY;

}  // namespace corvane::config
