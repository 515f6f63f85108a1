// The agent's long-running body: the LAN node, the host service on a service computer, and the
// heartbeat that asks the portal for updates, from the start line to the ordered shutdown.
//
// `startAgent` runs on the main thread and blocks until the stop context ends; what it starts
// runs on the runtime's loop, and the update check on its pool. A failing LAN feature is logged
// and the agent goes on without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "lan/log_limits.hpp"
#include "lan/node.hpp"
#include "lan/service.hpp"
#include "log/logger.hpp"

namespace corvane::app {

// Seams of the lifecycle; the defaults are the agent's.
struct AgentOptions {
  // Where the install profile is read; empty: the per-user install folder.
  std::string ProfileDir;
  lan::NodeOptions Node;
  lan::ServiceOptions Service;
  // Called on the calling thread once the node, the host service and the heartbeat are set up,
  // before the wait: start-up confines the process there and then starts the runtime's threads.
  std::function<void()> Ready;
  // The per-source limit on the message and audit lines of LAN peers.
  lan::LogLimitOptions LogLimits;
};

// Announces the start, starts the LAN node and, for the service profile with a portal key, the
// host service, then runs the heartbeat until `stop` ends; then logs the shutdown and stops the
// timer, the host service and the node, in that order, and returns.
void startAgent(std::stop_token stop, Runtime& runtime, std::shared_ptr<log::Logger> logger,
                std::string_view host, std::string_view deviceCode, const config::Config& cfg,
                AgentOptions options = {});

// "service" for the service profile, "full" for every other.
std::string roleForProfile(std::string_view profile);

// True when `err` is an error whose text, lower-cased, says that an address is in use.
bool isAddressInUse(const Result<void>& err);

// How much of a peer's text, escaped, one log line shows.
inline constexpr std::size_t kLoggedTextBytes = limits::kLoggedTextBytes;



}  // namespace corvane::app
