// Name lookups for portal calls that end when the call does.
//
// The system's lookup blocks its thread for as long as the name servers take, and libcurl runs it
// on a thread of its own for every lookup, which it then waits for (or leaves behind) when the
// call is abandoned: a resolver that drops packets held a join for half a minute, and a stopping
// agent for a minute and a half. This module asks the name servers itself, on the calling thread,
// and gives up at the caller's deadline or stop, so no lookup outlives its call. The answer is
// handed to libcurl ready-made, and libcurl never looks a name up.
//
// What it reads is what the system's lookup reads for an ordinary name: the hosts file, then
// the name servers of /etc/resolv.conf (127.0.0.1 when it names none), over UDP, asking for both
// IPv4 and IPv6 addresses. Search domains and other name services are not consulted: a portal
// address names its host in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::portal {

// One name server: a numeric IPv4 or IPv6 address and its UDP port.
struct NameServer {
  std::string address;
  std::uint16_t port = 53;
};

// Where names are looked up.
struct ResolverSetup {
  std::string hostsFile = "/etc/hosts";
  std::vector<NameServer> servers;
};

// The system's setup: the hosts file and at most three "nameserver" lines of `resolvConf`, in
// their order; 127.0.0.1 when it names none or cannot be read. Reads the file; any thread.
ResolverSetup SystemResolver(const std::string& resolvConf = "/etc/resolv.conf");

// True when `host` is a numeric IPv4 address or an IPv6 one, with or without brackets: there is
// nothing to look up. Pure; any thread.
bool IsNumericHost(std::string_view host);

// The addresses of `host` (numeric texts, IPv4 first), from the hosts file or else from the name
// servers. Fails with "lookup of HOST: ..." when the name does not exist, has no address, no
// server answers before `deadline`, or `stop` ends first (within a tenth of a second). Blocks the
// calling thread until then and keeps nothing behind: its sockets close when it returns. Any
// thread.
Result<std::vector<std::string>> Resolve(std::string_view host, const ResolverSetup& setup,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::stop_token stop = {});

}  // namespace corvane::portal
