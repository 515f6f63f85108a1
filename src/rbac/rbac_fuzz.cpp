// Feeds arbitrary bytes to the token reader and Verify, as a technician's client could.
// Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rbac/rbac.hpp"

namespace {
constexpr std::string_view kPortalKey = "VNEGUXeY7RlUACdbN8fHJfPVEax/6eOKpJB6d2mgx3s=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Result<corvane::rbac::SignedToken> token = corvane::rbac::DecodeSignedToken(text);
  if (!token) return 0;
  (void)corvane::rbac::VerifyAt(kPortalKey, true, *token, corvane::Time{1893456000, 0});
  return 0;
}
