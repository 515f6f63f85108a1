/*
 * Turns a beacon into a keyed, time-stamped record, which the table then stores, ages out by that
 * stamp and copies out in key order.
 */
#include "lan/peers.hpp"

namespace corvane::lan {

std::optional<std::pair<std::string, Peer>> PeerFromDatagram(std::string_view datagram, std::string_view ip,
                                                             std::string_view selfDeviceCode,
                                                             Clock::SteadyTime now) {
  std::optional<Beacon> b = DecodeBeacon(datagram);
  if (!b || b->DeviceCode == selfDeviceCode) return std::nullopt;
  // The code is copied here, not moved, because the record built next takes the original.
  std::string key = b->DeviceCode.empty() ? std::string(ip) : b->DeviceCode;
  Peer p{std::move(b->Name), std::move(b->User), std::move(b->Role), std::move(b->DeviceCode),
         b->ServicePort,     std::string(ip),    now};
  return std::pair{std::move(key), std::move(p)};
}

bool PeerTable::Store(std::string key, Peer peer) {
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    it->second = std::move(peer);
    return true;
  }
  // Checked only after the lookup, so a full table still refreshes known peers: with a cap of 3, a
  // fourth key is refused.
  if (peers_.size() >= cap_) return false;
  peers_.emplace(std::move(key), std::move(peer));
  return true;
}

std::size_t PeerTable::Reap(Clock::SteadyTime now) {
  return std::erase_if(peers_, [now](const auto& entry) { return !entry.second.Online(now); });
}

std::vector<Peer> PeerTable::Snapshot() const {
  std::vector<Peer> out;
  out.reserve(peers_.size());
  // Copies stay valid after the owner releases its lock, whatever Store or Reap do next.
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  return out;
}

}  // namespace corvane::lan
