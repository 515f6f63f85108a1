// Discovery's rules, apart from the socket: which datagrams become peers, under which key, and
// the bounded table that holds them until they fall silent. Pure and free of Asio.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/limits.hpp"
#include "lan/wire.hpp"

namespace corvane::lan {

// The table holds at most this many peers.
inline constexpr std::size_t kMaxPeers = limits::kPeerTableEntries;

// One datagram from `ip` (dotted decimal) as a table entry: read by DecodeBeacon, dropped when
// its device code equals `selfDeviceCode` byte for byte (the node's own beacons; two empty
// codes are equal), keyed by the device code or, when that is empty, by `ip`. The record
// carries `ip` and `now`. Nothing when the datagram is dropped.
std::optional<std::pair<std::string, Peer>> PeerFromDatagram(std::string_view datagram, std::string_view ip,
                                                             std::string_view selfDeviceCode,
                                                             Clock::SteadyTime now);

// The peer table: key text to peer, at most `cap` entries. Not locked: its owner locks it.
class PeerTable {
 public:
  explicit PeerTable(std::size_t cap = kMaxPeers) : cap_(cap) {}

  // Stores `peer` under `key`, replacing a record already there whole. A new key while the
  // table is full is dropped, until Reap makes room: returns false. A known key always refreshes.
  bool Store(std::string key, Peer peer);
  // Removes every peer that is not online at `now` (15 seconds or more since LastSeen) and
  // returns how many went. Called every 15 seconds, it removes a silent peer between 15 and 30
  // seconds after its last beacon.
  std::size_t Reap(Clock::SteadyTime now);
  // The peers in key order.
  std::vector<Peer> Snapshot() const;
  std::size_t size() const { return peers_.size(); }

 private:
  const std::size_t cap_;
  std::map<std::string, Peer> peers_;
};

}  // namespace corvane::lan
