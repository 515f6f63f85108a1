#include "app/startup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "app/build_settings.hpp"
#include "app/confine.hpp"
#include "app/flags.hpp"
#include "app/lifecycle.hpp"
#include "app/machine_id.hpp"
#include "app/rendezvous.hpp"
#include "app/session_link.hpp"
#include "app/stop_context.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/strings.hpp"
#include "config/device_code.hpp"
#include "installer/elevation.hpp"
#include "installer/installer.hpp"
#include "portal/client.hpp"
#include "portal/http.hpp"
#include "session/session.hpp"
#include "ui/server.hpp"
#include "ui/state.hpp"

namespace corvane::app {

namespace {

// Writes straight to a standard stream, outside the log; a failure has nowhere to be reported.
void writeOut(int fd, std::string_view text) { (void)fs::WriteAll(fd, text); }

// Every connection to the window or the LAN ports costs a descriptor. With the usual soft limit
// of 1,024, any local program could lock the customer out of the window by holding a thousand
// idle connections; the hard limit is what the system allows us anyway.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Confines the process and then starts the runtime's threads; called once every listener is bound
// and the browser opener has started, while start-up's thread is the only one. A runtime that
// cannot start ends the run through `stop`.
void confineAndStart(Runtime& runtime, log::ProcessLogger& logger, const config::Config& cfg,
                     CancelContext& stop) {
  const std::vector<std::uint16_t> ports = PortsToConnect(cfg.PortalURL);
  auto confined = Confine({.stateDir = cfg.StateDir, .connectPorts = ports});
  // A portal call then refuses a redirect the kernel would refuse, and says why.
  if (confined && confined->tcpConnectLimited) portal::SetReachablePorts(ports);
  if (!confined) {
    logger.Printf("main: the agent runs less confined than it should: " + confined.error().message());
  } else if (confined->landlockABI == 0) {
    logger.Printf("main: this kernel offers no Landlock, so the agent can read and write anywhere "
                  "this account can, not only in " + cfg.StateDir + "; the system-call filter is on");
  } else if (confined->stateDirUnwritable) {
    logger.Printf("main: the agent can write no file while it runs: " +
                  confined->stateDirUnwritable->message());
  } else {
    logger.SetConfined();
  }
  if (auto started = runtime.Start(); !started) {
    logger.Printf("main: " + started.error().message() + "; stopping");
    stop.Cancel();
  }
}

// Brings back the window of a copy that already runs for this account, so that a customer who
// closed its tab finds their session and its Stop button again, and says so in one log line.
// False when no copy could be reached: this start then runs as a copy of its own, as it always
// did. A file left by a copy that ended without removing it, or one whose window no longer
// answers, is such a case, and is logged.
bool reopenRunningWindow(log::Logger& logger, const config::Config& cfg) {
  if (auto back = AskForWindow(config::RendezvousPath(cfg)); !back) {
    if (back.error().Errno() != ENOENT) {
      logger.Printf("main: no running copy could be asked for its window (" + back.error().message() +
                    "); starting this one");
    }
    return false;
  }
  // The running copy has written its forwarding file to a fresh one-time address; the browser is
  // given the file, as on a first start.
  const std::string file = config::LaunchFilePath(cfg);
  if (auto opened = ui::StartBrowser(std::string(ui::kBrowserOpener), file); !opened) {
    writeOut(STDERR_FILENO, "Open this file in your browser: " + file + "\n");
    logger.Printf("main: " + std::string(displayName) + " already runs for this account, but the browser "
                  "could not be opened (" + opened.error().message() + "); open " + file +
                  " in it to get back to its window. This start ends here.");
    return true;
  }
  logger.Printf("main: " + std::string(displayName) + " already runs for this account; its window was "
                "opened again in the browser, and this start ends here");
  return true;
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

std::string chooseMode(bool install, bool run, bool headless, std::string_view buildDefault) {
  if (install) return "install";
  if (run || headless) return "run";
  if (buildDefault == "install") return "install";
  return "run";
}

std::string chooseMode(bool install, bool run, bool headless) {
  return chooseMode(install, run, headless, defaultMode);
}

bool consoleOnlyRequested(const std::vector<std::string>& args) {
  for (std::string_view name : {"console", "version", "help", "h"}) {
    if (hasFlag(args, name)) return true;
  }
  return false;
}

std::unique_ptr<log::ProcessLogger> setupLog(const config::Config& cfg, bool console_only) {
  if (console_only) return log::ProcessLogger::Console();
  const std::string path = config::LogPath(cfg);
  auto opened = log::ProcessLogger::Open(path);
  if (opened) return std::move(*opened);
  writeOut(STDERR_FILENO,
           "main: could not open the log file " + path + ": " + opened.error().message() + "\n");
  return log::ProcessLogger::Console();
}

int run(const std::vector<std::string>& args, bool consoleOnly) {
  // 0. A reader of standard error or a peer that went away is an error of one write, never a
  // signal that ends the agent. Before any thread, so that every thread inherits it.
  ignoreBrokenPipe();

  // 1. The command line. A bad one ends here, before anything is created.
  std::string diagnostics;
  auto flags = ParseFlags(args, diagnostics);
  if (!flags) {
    writeOut(STDERR_FILENO, diagnostics);
    return 2;
  }

  // 2. The configuration; this also creates the state folder, even for the version flag.
  const config::Config cfg = config::Load();

  // 3. The version line.
  if (flags->version) {
    writeOut(STDOUT_FILENO,
             std::string(displayName) + " " + std::string(agentVersion) + "\n");
    return 0;
  }

  // 4. The log. Shared, because the window's threads log through it too. Then what a killed run
  // left half-written in the state folder.
  std::shared_ptr<log::ProcessLogger> logger = setupLog(cfg, consoleOnly);
  // A start that would open a window, while a copy of this account runs with one, brings that
  // window back and ends. Before anything else touches the state folder: the leftover temporary
  // files below may be the running copy's writes in progress.
  if (!flags->headless && !flags->uninstall && !flags->system &&
      chooseMode(flags->install, flags->run, flags->headless) == "run" &&
      reopenRunningWindow(*logger, cfg)) {
    logger->Close();
    return 0;
  }
  if (!cfg.ConfigFileRefused.empty()) {
    logger->Printf("main: the configuration file " + config::ConfigFilePath(cfg) + " was not used (" +
                   cfg.ConfigFileRefused + "); the built-in settings and the environment apply");
  }
  if (!cfg.AddressesRefused.empty()) {
    logger->Printf("main: configured addresses were not used, since only https: is taken (and http: "
                   "for a portal on this computer): " + cfg.AddressesRefused + "; their defaults apply");
  }
  if (auto removed = fs::RemoveLeftoverTemps(cfg.StateDir); removed && *removed > 0) {
    logger->Printf("main: removed " + std::to_string(*removed) +
                   " temporary files that an earlier run left in " + cfg.StateDir);
  }

  // 5.-8. Mode, administrator gate, uninstall, install or portable.
  const std::string mode = chooseMode(flags->install, flags->run, flags->headless);
  if ((flags->uninstall || flags->system || mode == "install") && !flags->noElevate) {
    if (elevation::RelaunchAsAdmin(*logger)) return 0;
  }
  if (flags->uninstall) {
    return installer::Uninstall(*logger, flags->system) ? 0 : 1;
  }
  if (mode == "install") {
    auto installed = installer::Install(*logger, flags->system, true);
    if (installed) {
      logger->Printf("main: installed to " + *installed);
    } else {
      logger->Printf("main: install failed, continuing in portable mode: " +
                     installed.error().message());
    }
  } else {
    installer::RunPortable(*logger);
  }

  // 9. The stop context, before any thread exists, and the cancellable context inside it whose
  // Cancel is the window's quit hook. Then the runtime: the one loop every connection and timer
  // runs on, and the pool for what blocks. Its threads start only once the agent is confined
  // (step 15) and inherit the signal block.
  SignalStop stop;
  CancelContext ctx(stop.token());
  Runtime runtime;
  runtime.OnFault([logger](std::string_view line) { logger->Printf(line); });
  if (auto watched = stop.Watch(runtime.Loop()); !watched) {
    logger->Printf("main: SIGINT, SIGTERM and SIGHUP cannot stop the agent: " + watched.error().message() +
                   ". Quit from the window instead.");
  }

  // 10. Machine identity.
  const std::string machine_id = loadOrCreateMachineID(*logger, cfg);
  const std::string host = hostName();
  const std::string device_code = config::DeviceCode(machine_id);

  // 11.-13. The session registry, the window's state and the link between them.
  std::unique_ptr<session::Manager> manager = session::NewManager();
  std::shared_ptr<ui::State> state =
      ui::NewState(std::string(agentVersion), device_code, MaskPassword(cfg.PortalURL), cfg.TermsURL,
                   cfg.SupportContact);
  sessionLink link(*manager, *state, *logger);

  // 14. The window, unless headless. A window that cannot be prepared or started is logged and
  // the agent runs on without it.
  std::shared_ptr<ui::Server> window;
  std::optional<Rendezvous> rendezvous;  // how a later start finds this window
  if (!flags->headless) {
    auto client = std::make_shared<const portal::Client>(portal::Client{
        .PortalURL = cfg.PortalURL,
        .PublicKeyB64 = cfg.PortalPublicKey,
        .MachineID = machine_id,
        .HTTPTimeout = std::chrono::seconds(20),
        .Stop = runtime.StopToken(),
        .Logger = logger,
    });
    ui::Options options{
        .Runtime = &runtime,
        .State = state,
        .Logger = logger,
        .Join = [client](std::string_view case_number, std::string_view code) {
          return client->Join(case_number, code);
        },
        .OnJoined = [&link](const portal::Outcome& outcome) { link.joined(outcome); },
        .OnQuit = [&ctx] { ctx.Cancel(); },
        .TermsAcceptedPath = config::TermsAcceptedPath(cfg),
        .LangPath = config::LangPath(cfg),
        .AgentVersion = std::string(agentVersion),
        .TermsVersion = std::string(termsVersion),
        .LaunchFilePath = config::LaunchFilePath(cfg),
    };
    auto created = ui::Server::New(std::move(options));
    if (!created) {
      logger->Printf("main: the window could not be prepared: " + created.error().message() +
                     ". Continuing without it; the log is at " + config::LogPath(cfg));
    } else if (auto started = (*created)->Start(); !started) {
      logger->Printf("main: the window could not be started: " + started.error().message() +
                     ". Continuing without it; the log is at " + config::LogPath(cfg));
    } else {
      window = *created;
      rendezvous = Rendezvous{.host = window->Host(), .secret = window->RendezvousSecret()};
      if (auto written = WriteRendezvous(config::RendezvousPath(cfg), *rendezvous); !written) {
        logger->Printf("main: starting the program again will open a second window, not this one: " +
                       written.error().message());
        rendezvous.reset();
      }
      window->OpenBrowser();
    }
  }

  // Only now, so that the browser opener, started above, gets the limit the agent was started with.
  raiseOpenFileLimit();

  // 15. The agent lifecycle, until the stop. Once it has bound the LAN ports, and with the window
  // bound and the browser opener started before, the agent confines itself while this is its only
  // thread, and only then do the loop and the pool start: nothing a peer sends is read before.
  startAgent(ctx.token(), runtime, logger, host, device_code, cfg,
             AgentOptions{.Ready = [&] { confineAndStart(runtime, *logger, cfg, ctx); }});

  // 16. Clean-up, in this order. A portal call in flight is abandoned at once, so that its pool
  // thread is free; a later start no longer finds this window; the window's server gets 2 seconds from this moment to finish what it is
  // answering (the result does not change the exit code); then the pool and the loop end, and
  // no thread of the agent's outlives this function.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  runtime.RequestStop();
  if (rendezvous) RemoveRendezvous(config::RendezvousPath(cfg), *rendezvous);
  if (window) (void)window->Shutdown(deadline);
  ctx.Cancel();
  runtime.Join();
  stop.Release();
  logger->Close();
  return 0;
}

}  // namespace corvane::app
