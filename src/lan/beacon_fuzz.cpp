// Feeds arbitrary datagrams to the beacon reader and the discovery rules, as any host on the
// network could. Nothing may crash, hang or leak; a beacon that reads must survive being
// written again by the node's own encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lan/peers.hpp"
#include "lan/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The node cuts a datagram to its receive buffer.
  const std::string_view datagram(reinterpret_cast<const char*>(data),
                                  size < corvane::lan::kDatagramBuffer ? size : corvane::lan::kDatagramBuffer);
  const auto now = corvane::Clock::SteadyTime{std::chrono::hours(1)};
  auto found = corvane::lan::PeerFromDatagram(datagram, "10.0.0.7", "KEST-0000-0000-0000", now);
  if (!found) return 0;
  const corvane::lan::Peer& p = found->second;
  if (found->first.empty()) std::abort();
  if (p.DeviceCode.empty() ? found->first != "10.0.0.7" : found->first != p.DeviceCode) std::abort();

  // The node's own encoding of the record reads back to the same record.
  auto again = corvane::lan::PeerFromDatagram(corvane::lan::EncodeBeacon(p), "10.0.0.7", "", now);
  if (!again) {
    // Only a peer whose device code is empty, like the self given here, is dropped.
    if (!p.DeviceCode.empty()) std::abort();
    return 0;
  }
  if (!(again->second == p)) std::abort();

  corvane::lan::PeerTable table(2);
  (void)table.Store(found->first, p);
  (void)table.Reap(now);
  return 0;
}
