// Feeds arbitrary bytes to VerifyResponse as a portal answer body. Nothing may crash, hang or
// leak, whatever the portal (or someone in between) sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "envelope/envelope.hpp"

namespace {
// Any well-formed key will do: the point is to reach every step past the key checks.
constexpr std::string_view kPortalKey = "VNEGUXeY7RlUACdbN8fHJfPVEax/6eOKpJB6d2mgx3s=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)corvane::envelope::VerifyResponseAt(body, kPortalKey, corvane::Time{1893456000, 0});
  (void)corvane::envelope::canonicalJSON(body);
  // The signature can never verify for random input, so the freshness test gets its own go.
  (void)corvane::envelope::enforceFreshness(body, corvane::Time{1893456000, 0});
  return 0;
}
