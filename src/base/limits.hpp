// What the agent lets strangers do: every bound on what local programs (through the window) and
// machines on the LAN (through the message port and the host service) can make it hold, keep open
// or write. Each number is defined here once; the code that enforces it uses these names, and the
// README's "What it lets strangers do" tells the same story in prose.
//
// The byte budget counts the room really taken by what outside input grew: the capacity of a
// connection's buffers, not the bytes in them. Past the budget the connection holding the most is
// closed; past its share, the LAN's biggest holder is closed first, so LAN peers can never take
// the room a customer's browser needs for a large head.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::limits {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// --- Memory held for strangers

// Bytes that unfinished heads and lines may hold across every connection of the process.
inline constexpr std::size_t kHeldBytesBudget = 64 * kMiB;
// Of that budget, what the LAN ports' connections may hold together.
inline constexpr std::size_t kLanShareOfHeldBytes = 48 * kMiB;
// Once the held bytes have fallen this far below their last high point, the allocator is told to
// give the freed memory back to the system.
inline constexpr std::size_t kReturnMemoryAfterFreeing = 8 * kMiB;
inline constexpr std::chrono::milliseconds kReturnMemoryDelay{500};

// --- The window (any program of the customer's account)

// Open window connections; past it the one active longest ago makes room for a newcomer.
inline constexpr std::size_t kWindowConnections = 128;
// A request head: a browser sends every cookie of 127.0.0.1, so the usual server's 1 MiB, and a
// little slack.
inline constexpr std::size_t kWindowHeadBytes = kMiB + 4 * kKiB;
// What an answered connection keeps of its buffers for its next request: a pipelined remainder
// larger than this keeps only what it really is.
inline constexpr std::size_t kWindowKeptAnswerBytes = 4 * kKiB;
// A request body: the page's requests are a few dozen bytes.
inline constexpr std::size_t kWindowBodyBytes = 64 * kKiB;
// A list field (Accept-Encoding, If-None-Match) as kept: a browser's is a few dozen bytes; past it
// the rest is dropped, which at worst costs a stranger the compressed form or a short answer.
inline constexpr std::size_t kWindowListFieldBytes = kKiB;
// After an answer to a request whose body was never read, the rest is drained for this long and
// up to this many bytes, so that closing does not reset the connection before the client read it.
inline constexpr std::chrono::seconds kWindowLingerTime{1};
inline constexpr std::size_t kWindowLingerBytes = 256 * kKiB;
// How long the window waits on a client: for a request's head, for the whole request, from the
// head to the answer sent, and for a kept-alive connection's next request.
inline constexpr std::chrono::seconds kWindowHeadTime{10};
inline constexpr std::chrono::seconds kWindowRequestTime{30};
inline constexpr std::chrono::seconds kWindowWriteTime{60};
inline constexpr std::chrono::seconds kWindowIdleConnectionTime{120};
// Refused connections of another account are logged once in this time per account, then counted.
inline constexpr std::chrono::seconds kWindowRefusalLogInterval{60};

// --- The LAN ports (any machine on the network)

// Connections one source address may keep open on one LAN port.
inline constexpr std::size_t kLanConnectionsPerSource = 16;
// Connections one LAN port keeps open in all, fewer where the open-file limit would not leave
// room for the window and kReservedDescriptors.
inline constexpr std::size_t kLanConnectionsPerPort = 1024;
// Descriptors kept for everything that is not a peer's connection: the listeners, the log, the
// signal and process descriptors, a portal call's sockets and resolver, a file being written.
inline constexpr std::size_t kReservedDescriptors = 64;
// Connections a LAN port takes from its listen queue in one turn of the loop.
inline constexpr int kLanAcceptsPerTurn = 64;
// The longest message or host service line, its line feed included.
inline constexpr std::size_t kLanLineBytes = 64 * kKiB;
// Agents the peer table holds at once. A network can hold any number of senders, and a forged
// beacon costs one datagram, so without a bound the table is theirs to grow.
inline constexpr std::size_t kPeerTableEntries = 4096;
// The receive buffer of the beacon socket; a longer datagram is cut to this length.
inline constexpr std::size_t kBeaconDatagramBytes = 2048;
// The LAN's handlers wait behind the window's: each turn of the loop runs at most this many of
// them, so a flood from the network delays the customer's window by a few of them, not by all.
inline constexpr std::size_t kLanHandlersPerTurn = 4;

// --- What the LAN can make the agent write to its log

// A message's text, after escaping, before it is cut with "… (%d bytes)".
inline constexpr std::size_t kLoggedTextBytes = 1024;
// Per source address and per kind (messages, audit): a burst of lines and bytes, then one line
// and some bytes a second.
inline constexpr std::size_t kLogLinesBurstPerSource = 20;
inline constexpr std::chrono::seconds kLogLineRefillPerSource{1};
inline constexpr std::size_t kLogBytesBurstPerSource = 16 * kKiB;
inline constexpr std::size_t kLogBytesPerSecondPerSource = 512;
// All sources together, per kind: a burst, then bytes a second; the last part of the burst is
// kept for sources that had been quiet.
inline constexpr std::size_t kLogBytesBurstAllSources = 256 * kKiB;
inline constexpr std::size_t kLogBytesPerSecondAllSources = 512;
inline constexpr std::size_t kLogBytesKeptForQuietSources = 16 * kKiB;
// Sources whose counts are remembered at once.
inline constexpr std::size_t kLogSourcesRemembered = 4096;
// The log rotates at this size and keeps one old file.
inline constexpr std::size_t kLogFileBytes = 10 * kMiB;

// --- The portal's answers (its front end, any host it redirects to, anyone on the path of an
// http address, any configured proxy)

// The most of an answer body that is ever read.
inline constexpr std::size_t kPortalAnswerBytes = kMiB;
// Header fields of every answer of one call together, trailers and a proxy's answer to CONNECT
// included. An honest answer's head is well under a KiB; libcurl itself keeps every field it
// passes on, so without this bound an endless run of trailers grows the agent without end.
inline constexpr std::size_t kPortalHeaderBytes = 64 * kKiB;
// Redirects one portal call follows before it gives up.
inline constexpr int kPortalRedirects = 10;
// A portal call's time-out when its caller gives none.
inline constexpr std::chrono::seconds kPortalCallTime{20};

// --- Files read at start (whoever can write beside the executable or in the state folder)

// The configuration, the profile, the saved language and the terms.
inline constexpr std::size_t kStartFileBytes = 64 * kKiB;

// --- A new start asking the running copy for its window (app/rendezvous.hpp)

// The file that names the running window and its secret: one short JSON line.
inline constexpr std::size_t kRendezvousFileBytes = 4 * kKiB;
// The whole exchange, from connecting to the last byte of the answer: a copy whose window does
// not answer by then counts as gone, and the new start runs as a copy of its own.
inline constexpr std::chrono::milliseconds kRendezvousTimeout{3000};
// The answer, head and body: a few hundred bytes.
inline constexpr std::size_t kRendezvousAnswerBytes = 16 * kKiB;

}  // namespace corvane::limits
