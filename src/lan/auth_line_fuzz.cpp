// Feeds arbitrary request lines to the host service's reader and the token check behind it,
// as a technician's client (or anyone who reaches the port) could. Nothing may crash, hang or
// leak; the reply line for any device name is one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "lan/wire.hpp"
#include "rbac/rbac.hpp"

namespace {
constexpr std::string_view kPortalKey = "VNEGUXeY7RlUACdbN8fHJfPVEax/6eOKpJB6d2mgx3s=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto token = corvane::lan::DecodeAuthRequest(line);
  if (token) {
    (void)corvane::rbac::VerifyAt(kPortalKey, true, *token, corvane::Time{1893456000, 0});
  } else if (!token.error().Is(corvane::lan::ErrNoAuthToken)) {
    std::abort();
  }
  const std::string reply = corvane::lan::EncodeAuthReply("ok", line, "");
  if (reply.find('\n') != reply.size() - 1) std::abort();
  if (!corvane::json::Parse(reply)) std::abort();
  return 0;
}
