#include "app/lifecycle.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <future>
#include <variant>

#include "app/build_settings.hpp"
#include "app/stop_context.hpp"
#include "base/strings.hpp"
#include "installer/installer.hpp"
#include "updater/updater.hpp"

namespace corvane::app {
namespace {

// The heartbeat: a timer on the loop whose ticks start an update check on the pool, one at a
// time. A tick that comes while a check still runs is dropped, as are ticks the loop missed.
class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  Heartbeat(Runtime& rt, std::shared_ptr<log::Logger> logger, updater::Updater up, bool autoUpdate,
            std::chrono::nanoseconds period)
      : rt_(rt), logger_(std::move(logger)), updater_(std::move(up)), autoUpdate_(autoUpdate),
        period_(period > std::chrono::nanoseconds::zero()
                    ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(period)
                    : std::chrono::minutes(5)),
        timer_(rt.Loop()) {}

  void Start() {
    boost::asio::post(rt_.Loop(), [self = shared_from_this()] {
      self->next_ = std::chrono::steady_clock::now() + self->period_;
      self->arm();
    });
  }

  // Cancels the timer on the loop; a check already on the pool ends with the runtime's stop.
  void Stop() {
    boost::asio::post(rt_.Loop(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      self->tick();
      // The next tick is one period after the one due; those the loop missed are skipped.
      const auto now = std::chrono::steady_clock::now();
      while (self->next_ <= now) self->next_ += self->period_;
      self->arm();
    });
  }

  void tick() {
    if (!autoUpdate_ || checking_.exchange(true)) return;
    boost::asio::post(rt_.Pool(), [self = shared_from_this()] {
      auto checked = self->updater_.Check();
      if (checked && *checked) {
        self->logger_->Printf("main: update available -> " + LogSafe((*checked)->Version));
      }
      self->checking_ = false;
    });
  }

  Runtime& rt_;
  const std::shared_ptr<log::Logger> logger_;
  const updater::Updater updater_;
  const bool autoUpdate_;
  const std::chrono::steady_clock::duration period_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;  // loop only
  bool stopped_ = false;                         // loop only
  std::atomic<bool> checking_{false};
};

}  // namespace

std::string roleForProfile(std::string_view profile) {
  return installer::IsServiceOnly(installer::Profile(profile)) ? "service" : "full";
}

bool isAddressInUse(const Result<void>& err) {
  if (err) return false;
  const std::string text = ToLowerASCII(err.error().message());
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage of each socket address") != std::string::npos ||
         text.find("eaddrinuse") != std::string::npos;
}

void startAgent(std::stop_token stop, Runtime& runtime, std::shared_ptr<log::Logger> logger,
                std::string_view host, std::string_view deviceCode, const config::Config& cfg,
                AgentOptions options) {
  // 1.-3. The profile, the start line and, without a portal key, the warning.
  const std::string profileDir =
      options.ProfileDir.empty() ? installer::DefaultInstallDir(false) : options.ProfileDir;
  const installer::Profile profile = installer::LoadProfile(profileDir, logger.get());
  logger->Printf(std::string(displayName) + " v" + std::string(agentVersion) + " starting \u2014 device=" +
                 std::string(deviceCode) + " profile=" + profile + " host=" + std::string(host) +
                 " portal=" + MaskPassword(cfg.PortalURL));
  if (cfg.PortalPublicKey.empty()) {
    logger->Printf(
        "main: no portal public key is set in this build, so no answer from the portal can be "
        "trusted; build it with the key in PortalPublicKeyPinned, or for a test set "
        "KEST_PORTAL_PUBLIC_KEY; the portal publishes its key at /api/v1/pubkey");
  }

  // 4.-5. The LAN node.
  const char* user = std::getenv("USER");
  lan::Peer self{
      .Name = std::string(host),
      .User = user != nullptr ? user : "",
      .Role = roleForProfile(profile),
      .DeviceCode = std::string(deviceCode),
      .ServicePort = lan::MessagePort,
  };
  // What LAN peers can make the agent write is limited per source address, message lines and
  // audit lines each on their own; the lines left out are counted in the log.
  auto limits = lan::LogLimits::New(
      runtime.Loop(), [logger](const std::string& line) { logger->Printf(line); }, options.LogLimits);
  std::shared_ptr<lan::Node> node = lan::NewNode(runtime.Loop(), self, options.Node);
  node->OnMessage = [logger, limits](const std::string& remote, const lan::Message& message) {
    const std::string line = "lan message from " + remote + ": " + LogSafe(message.Text);
    if (limits->Allow(lan::LogKind::kMessage, remote, line)) logger->Printf(line);
  };
  node->OnError = [logger, limits](const std::string& remote, const std::string& error) {
    const std::string line = "lan: connection from " + remote + " closed after an error: " + LogSafe(error);
    if (limits->Allow(lan::LogKind::kMessage, remote, line)) logger->Printf(line);
  };
  // The node's own outages: two lines for each, however long it lasts, so no limit is needed.
  node->OnStatus = [logger](const std::string& line) { logger->Printf(line); };
  node->OnDropped = [limits](const std::string& remote) { limits->Dropped(lan::LogKind::kMessage, remote); };
  Result<void> started = node->Start();
  if (!started && isAddressInUse(started)) {
    logger->Printf("main: another copy of " + std::string(displayName) +
                   " is already running on this computer, so this one will not answer on the "
                   "local network. Close the other one and start this again. Remote support "
                   "still works.");
    node.reset();
  } else if (!started) {
    logger->Printf("main: local network features are off: " + started.error().message() +
                   ". Remote support still works.");
    node.reset();
  } else {
    logger->Printf("main: LAN discovery + messaging active on :" + std::to_string(lan::MessagePort));
  }

  // 6. The host service, on a service computer that has a portal key.
  std::shared_ptr<lan::Service> service;
  if (installer::IsServiceOnly(profile) && !cfg.PortalPublicKey.empty()) {
    lan::ServiceConfig sc{
        .Port = 0,
        .PortalPublicKeyB64 = cfg.PortalPublicKey,
        .DeviceName = std::string(host),
        .Unattended = false,
        .Audit =
            [logger, limits](const std::string& event, const lan::AuditFields& fields) {
              // An event without a peer (accept_error) has a limit of its own in the service.
              const std::string line = "audit: " + event + " " + lan::FormatAuditFields(fields);
              const auto remote = fields.find("remote");
              if (remote != fields.end() && std::holds_alternative<std::string>(remote->second) &&
                  !limits->Allow(lan::LogKind::kAudit, std::get<std::string>(remote->second), line)) {
                return;
              }
              logger->Printf(line);
            },
        .Indicator =
            [logger](bool on) {
              logger->Printf(std::string("main: remote-view indicator=") + (on ? "true" : "false"));
            },
    };
    service = lan::NewService(runtime.Loop(), std::move(sc), options.Service);
    if (auto listening = service->Start(); !listening) {
      logger->Printf("main: host service not started: " + listening.error().message());
      service.reset();
    } else {
      const auto addr = *service->Addr();
      logger->Printf("main: RBAC host service listening on " + addr.address().to_string() + ":" +
                     std::to_string(addr.port()));
    }
  }

  // 7.-8. The heartbeat, until the stop.
  auto heartbeat = std::make_shared<Heartbeat>(
      runtime, logger,
      updater::Updater{
          .PortalURL = cfg.PortalURL,
          .PublicKeyB64 = cfg.PortalPublicKey,
          .CurrentVersion = std::string(agentVersion),
          .Stop = runtime.StopToken(),
      },
      cfg.AutoUpdate, cfg.HeartbeatInterval);
  heartbeat->Start();
  if (options.Ready) options.Ready();
  WaitForStop(stop);

  // 9. Shutdown, in this order.
  logger->Printf("main: shutdown requested; stopping agent");
  heartbeat->Stop();
  if (service) service->Stop();
  if (node) node->Stop();
  limits->Stop();
}

}  // namespace corvane::app
