// The one HTTP exchange the agent has with the support portal: a JSON POST over HTTP or HTTPS.
//
// Both the join client and the update check go through `PostJSON`, so they share one set of
// transport rules: certificates checked against the system's trust store (or the bundle named by
// SSL_CERT_FILE / the folder named by SSL_CERT_DIR), proxies taken from the environment,
// redirects followed like an ordinary HTTP client, one overall time-out, and a bounded answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/limits.hpp"

namespace corvane::portal {

// The most of an answer body that is ever read.
inline constexpr std::size_t kMaxAnswerBytes = limits::kPortalAnswerBytes;

// The time-out used when a caller's time-out is zero or negative.
inline constexpr std::chrono::nanoseconds kDefaultHTTPTimeout = limits::kPortalCallTime;

// The address of one portal call: `portalURL` with every trailing "/" removed, then `path`
// (which starts with "/"). So "https://p.test//" and "/api/v1/session" give
// "https://p.test/api/v1/session". Pure; any thread.
std::string PortalAddress(std::string_view portalURL, std::string_view path);

// The User-Agent of every portal call: "KEST-Corvane/" followed by the agent's version. Pure;
// any thread.
std::string UserAgent(std::string_view version);

// The final answer of an exchange, after any redirects.
struct HttpAnswer {
  long status = 0;         // the HTTP status code
  std::string body;        // at most `max_body` bytes of the body
  bool truncated = false;  // the body was longer than `max_body`; the rest was not read
};

// Error kinds of `PostJSON`, telling apart where the exchange stopped:
// the request could not be made at all (an unusable address), no answer arrived (connection,
// name resolution, TLS, redirects, time-out), or the answer's body could not be read.
extern const ErrorKind kRequestUnusable;
extern const ErrorKind kSendFailed;
extern const ErrorKind kReadFailed;

// The TCP ports this process can still connect to once it has confined itself; empty, as at
// the start, means any. A redirect to another port is refused before anything is sent, and the
// error says that the agent's confinement is the reason, not the network. Start-up sets it
// while it has one thread; thread-safe all the same.
void SetReachablePorts(std::vector<std::uint16_t> ports);

// POSTs `body` to `url` with "Content-Type: application/json" and the given User-Agent, and
// reads the answer's body through a cut of `max_body` bytes. `timeout` bounds the whole exchange,
// the reading of the body included; zero or negative means `kDefaultHTTPTimeout`.
//
// Every name is looked up by `Resolve` within the same time-out and stop, never by libcurl;
// the proxy is the one the environment names (see `proxyFor` in the source), and only its name
// is looked up when there is one.
//
// Redirects are followed as the platform client follows them: 301, 302, 303, 307 and 308 with a
// Location, up to 10 times, only to http and https addresses; 301, 302 and 303 turn the POST
// into a GET without a body, 307 and 308 repeat the POST with its body. Any other status (300,
// 304, 305, 306 among them) is the final answer. A redirect from https to plain http is refused,
// since the code and the machine identifier would travel in clear.
//
// The header fields of every answer of the call, trailers and a proxy's answer to CONNECT
// included, may take `limits::kPortalHeaderBytes` together; past that the call fails as a send
// failure (or a read failure once the final answer's head is complete). The time-out is the
// agent's own: checked while libcurl waits and while it reads, whatever a peer or proxy sends.
//
// Success: the final status (any status, 200 or not) and the body as read. A body cut at
// `max_body` is not a failure: `truncated` says so. Failure: an error of one of the three kinds
// above, whose text names the address and the transport's reason.
//
// Blocks the calling thread for at most the time-out, or until `stop` ends: the transfer is then
// abandoned within a fraction of a second and fails as a send failure. Thread-safe: every call
// uses its own transfer handle.
Result<HttpAnswer> PostJSON(std::string_view url, std::string_view body, std::string_view user_agent,
                            std::chrono::nanoseconds timeout, std::size_t max_body = kMaxAnswerBytes,
                            std::stop_token stop = {});

}  // namespace corvane::portal
