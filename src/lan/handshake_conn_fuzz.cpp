// Raw bytes through the host service's connection path: the request line assembled from pieces
// cut where the fuzzer says under a byte budget it chooses, then judged stage by stage (request,
// token, replay) and turned into the audit fields and the reply the service would write.
// Nothing may crash, hang or leak; a refusal names one of the stages, and the client's reply is
// always the one refusal line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "lan/audit.hpp"
#include "lan/auth.hpp"
#include "lan/conn_fuzz.hpp"
#include "lan/ledger.hpp"
#include "lan/wire.hpp"

namespace {
constexpr std::string_view kPortalKey = "VNEGUXeY7RlUACdbN8fHJfPVEax/6eOKpJB6d2mgx3s=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const corvane::lan::fuzz::Read read = corvane::lan::fuzz::ReadConnection(in);
  using corvane::lan::LineAssembler;
  if (read.status == LineAssembler::Status::kNeedMore) return 0;
  corvane::lan::Refusal refusal{"read_error", "unreadable"};
  if (read.status == LineAssembler::Status::kLine) {
    corvane::lan::nonceLedger ledger;
    auto judged = corvane::lan::JudgeAuthLine(read.line, kPortalKey, corvane::Time{1893456000, 0}, ledger);
    if (std::holds_alternative<corvane::rbac::RoleToken>(judged)) {
      // Only a token the portal signed gets here; its nonce is spent: the same line again is a
      // replay.
      auto again = corvane::lan::JudgeAuthLine(read.line, kPortalKey, corvane::Time{1893456000, 0}, ledger);
      if (!std::holds_alternative<corvane::lan::Refusal>(again) ||
          std::get<corvane::lan::Refusal>(again).stage != "replay") {
        std::abort();
      }
      return 0;
    }
    refusal = std::get<corvane::lan::Refusal>(judged);
    if (refusal.stage != "bad_request" && refusal.stage != "verify_failed" && refusal.stage != "replay") std::abort();
  }
  const std::string fields = corvane::lan::FormatAuditFields(
      {{"remote", std::string("127.0.0.2:40000")}, {"stage", refusal.stage}, {"error", refusal.error}});
  if (!fields.starts_with("map[") || !fields.ends_with("]")) std::abort();
  const std::string& reply = corvane::lan::DeniedReply();
  if (reply != "{\"type\":\"denied\",\"reason\":\"denied\"}\n") std::abort();
  return 0;
}
