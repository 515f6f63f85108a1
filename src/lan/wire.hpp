// The LAN's wire records and their text forms: the beacon datagram, the message line, and the
// host service's request and reply lines. Pure and free of Asio, so that these readers of
// outside input can be fuzzed on their own (beacon_fuzz, message_fuzz, auth_line_fuzz).
//
// Readers match member names without regard to case, ignore members they do not know, and fail
// a whole record on a value of the wrong JSON type. All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/limits.hpp"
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
// The receive buffer of the beacon socket; a longer datagram is cut to this length.
inline constexpr std::size_t kDatagramBuffer = limits::kBeaconDatagramBytes;

// One agent as its beacon describes it.
struct Peer {
  std::string Name;              // "name": the peer's host name
  std::string User;              // "user": the user that runs the peer
  std::string Role;              // "role": "service" or "full"
  std::string DeviceCode;        // "device_code"
  std::int64_t ServicePort = 0;  // "service_port"
  std::string IP;                // the sender address of the last beacon, dotted decimal
  Clock::SteadyTime LastSeen{};  // when the last beacon arrived, on the monotonic clock

  // True while fewer than 15 seconds have passed since LastSeen. Monotonic time: setting the
  // calendar neither ages nor revives a peer.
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
// "service_port","magic"} in that order, every member present, magic BeaconMagic, < > &
// escaped, no line feed.
std::string EncodeBeacon(const Peer& self);

// Reads a datagram as a beacon. Nothing when the bytes are not a beacon record (service_port as
// a string, say) or the magic is not exactly BeaconMagic.
std::optional<Beacon> DecodeBeacon(std::string_view datagram);

// Reads a message line (its line feed included or not). A line holding only null reads as an
// empty message, as the JSON record reader has it.
Result<Message> DecodeMessage(std::string_view line);

// Reads a host service request line: {"type":"auth","token":{signed token}}. Fails with
// ErrNoAuthToken when the line is not such a JSON record, the type is not exactly "auth", or
// the token is absent, null or not a token.
extern const Error ErrNoAuthToken;  // "no auth token"
Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line);

// The reply line: compact {"type","device","reason"} with empty members left out, < > &
// escaped, and one line feed.
std::string EncodeAuthReply(std::string_view type, std::string_view device, std::string_view reason);

// The refusal line every refused client receives: it never says why.
const std::string& DeniedReply();

}  // namespace corvane::lan
