// The LAN wire formats, apart from the sockets: the beacon datagram, the message line, the host
// service's request and reply lines, the framing of a line read in pieces, and the peer table's
// rules (Parts 5.2 and 5.3). Everything here is pure and free of Asio, so that the parsers of
// outside input can be fuzzed on their own (beacon_fuzz, message_fuzz, auth_line_fuzz).
//
// All functions may be called from any thread; a PeerTable and a LineAssembler are plain values
// that their owner guards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "rbac/rbac.hpp"

namespace corvane::lan {

// UDP port on which beacons are sent and received.
inline constexpr std::uint16_t BeaconPort = 45888;
// TCP port on which messages are accepted.
inline constexpr std::uint16_t MessagePort = 45889;
// Marks a datagram as a beacon of this system: exactly these 18 bytes.
inline constexpr std::string_view BeaconMagic = "KEST-CORVANE-LAN/1";

// A peer is online while fewer than this many seconds have passed since its last beacon.
inline constexpr std::chrono::seconds kOnlineWindow{15};
// The peer table holds at most this many peers; a beacon of a new peer beyond it is dropped
// until the reaper makes room (a known peer still refreshes).
inline constexpr std::size_t kMaxPeers = 4096;
// The longest line, line feed included, that the message port and the host service read. A
// longer one is dropped like an unreadable one.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// The size of one read from a connection (the buffered reader's size).
inline constexpr std::size_t kReadChunk = 4096;
// The receive buffer of the beacon socket; a longer datagram is cut to this length.
inline constexpr std::size_t kDatagramBuffer = 2048;

// One agent as its beacon describes it.
struct Peer {
  std::string Name;             // "name": the peer's host name
  std::string User;             // "user": the user that runs the peer
  std::string Role;             // "role": "service" or "full"
  std::string DeviceCode;       // "device_code"
  std::int64_t ServicePort = 0; // "service_port"
  std::string IP;               // the sender address of the last beacon, dotted decimal
  Clock::SteadyTime LastSeen{}; // when the last beacon arrived, on the monotonic clock

  // True while fewer than 15 seconds have passed since LastSeen.
  bool Online(Clock::SteadyTime now) const { return now - LastSeen < kOnlineWindow; }
  // The same on the system's monotonic clock.
  bool Online() const { return Online(SystemClock().Steady()); }

  friend bool operator==(const Peer&, const Peer&) = default;
};

// The datagram record.
struct Beacon {
  std::string Name;
  std::string User;
  std::string Role;
  std::string DeviceCode;
  std::int64_t ServicePort = 0;
  std::string Magic;
};

// One received text message; the node interprets none of its fields.
struct Message {
  std::string From;  // "from"
  std::string Text;  // "text"
  std::string At;    // "at"
};

// The beacon of `self`: the compact JSON text {"name","user","role","device_code",
// "service_port","magic"} in that order, with BeaconMagic, < > & escaped, no line feed.
std::string EncodeBeacon(const Peer& self);

// Reads a datagram as a beacon: member names match without regard to case, unknown members are
// ignored, a value of the wrong JSON type (service_port as a string) fails the whole record.
// Nothing when the bytes are not a beacon or the magic is not exactly BeaconMagic.
std::optional<Beacon> DecodeBeacon(std::string_view datagram);

// The discovery rules for one datagram from `ip` (dotted decimal): decoded and magic-tested by
// DecodeBeacon, dropped when its device code equals `selfDeviceCode` byte for byte (two empty
// codes are equal), keyed by the device code or, when that is empty, by `ip`. The peer record
// carries `ip` and `now`. Nothing when the datagram is dropped.
std::optional<std::pair<std::string, Peer>> PeerFromDatagram(std::string_view datagram, std::string_view ip,
                                                             std::string_view selfDeviceCode,
                                                             Clock::SteadyTime now);

// The peer table: key text to peer, at most `cap` entries. Not locked; its owner locks it.
class PeerTable {
 public:
  explicit PeerTable(std::size_t cap = kMaxPeers) : cap_(cap) {}

  // Stores `peer` under `key`, replacing a record already there whole. A new key while the
  // table is full is dropped: returns false.
  bool Store(std::string key, Peer peer);
  // Removes every peer that is not online at `now` (15 seconds or more since LastSeen) and
  // returns how many went.
  std::size_t Reap(Clock::SteadyTime now);
  // The peers in key order.
  std::vector<Peer> Snapshot() const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::size_t cap_;
  std::map<std::string, Peer> peers_;
};

// Reads a message line (line feed included or not) as a Message by the record rules above. A
// line holding only null reads as an empty message, as the JSON reader of the Part does.
Result<Message> DecodeMessage(std::string_view line);

// Reads a host service request line: {"type":"auth","token":{SignedToken}}. Fails with "no auth
// token" when the line is not such a JSON record, the type is not exactly "auth", or the token
// is absent, null or not a token.
extern const Error ErrNoAuthToken;  // "no auth token"
Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line);

// The reply line: compact {"type","device","reason"} with empty members left out, < > &
// escaped, and one line feed.
std::string EncodeAuthReply(std::string_view type, std::string_view device, std::string_view reason);
// The refusal line every refused client receives.
inline const std::string& DeniedReply() {
  static const std::string line = EncodeAuthReply("denied", "", "denied");
  return line;
}

// Collects one line from pieces as they are read: bytes up to and including the first line
// feed, at most `maxLine` of them. Bytes after the line feed are never looked at.
class LineAssembler {
 public:
  enum class Status { kNeedMore, kLine, kTooLong };

  explicit LineAssembler(std::size_t maxLine = kMaxLine) : max_(maxLine) {}

  // Takes the next piece. kLine once the line feed has come (then `line()` holds the line with
  // its line feed), kTooLong once the line cannot end within the bound; both are final.
  Status Feed(std::string_view piece);
  const std::string& line() const { return line_; }
  std::string TakeLine() { return std::move(line_); }

 private:
  std::size_t max_;
  std::string line_;
  Status status_ = Status::kNeedMore;
};

}  // namespace corvane::lan
