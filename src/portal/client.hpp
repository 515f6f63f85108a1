// The join client: turns the code a customer typed into a registered support case.
//
// `Join` posts the code, the case number and the machine identifier to the portal's
// "/api/v1/session", trusts only an answer that passes `envelope::VerifyResponse` (valid
// signature, fresh server time), and reduces every result, failures included, to an `Outcome`
// with a reason and a sentence for the customer. The details of a failure go to the log only.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "portal/code.hpp"
#include "portal/outcome.hpp"

namespace corvane::portal {

// Customer sentences of the outcomes `Join` produces.
inline constexpr std::string_view kMessageEmptyCode = "Type the code your engineer read out.";
inline constexpr std::string_view kMessageRefusedDefault =
    "That code cannot be used. Ask your engineer for a fresh one.";
inline constexpr std::string_view kMessageUnreachable =
    "Could not reach KEST. Check the internet connection and try again.";
inline constexpr std::string_view kMessageUntrusted =
    "KEST's answer could not be verified, so it was not trusted. Try again in a moment; if it "
    "keeps happening, tell your engineer.";
inline constexpr std::string_view kMessageUnknownState =
    "KEST answered in a way this version of the program does not understand. Ask your engineer "
    "for the latest version.";

// "control" when `capability`, without surrounding Unicode white space, is "control" in any
// letter case; "view" for everything else. Pure; any thread.
std::string normalizeCapability(std::string_view capability);

// One portal to join cases at. Set the fields once, then call `Join` from any number of threads.
struct Client {
  std::string PortalURL;     // base address, with or without trailing "/"
  std::string PublicKeyB64;  // the portal's Ed25519 public key, standard Base64
  std::string MachineID;     // this machine's identifier
  std::chrono::nanoseconds HTTPTimeout{0};  // the whole exchange; zero or negative: 20 seconds
  std::stop_token Stop;      // ends a call in flight early, as "unreachable", when the agent stops
  // Where the log lines ("portal: ...") go; none: lines are discarded. Written to from the
  // thread that runs `Join`, as every logger may be.
  std::shared_ptr<log::Logger> Logger;

  // Asks the portal to join the case. An empty code (after `NormalizeCode`) is refused without
  // any request. Blocks for at most the time-out; never throws and never fails otherwise: every
  // failure is an `Outcome` with reason "refused", "unreachable" or "untrusted".
  Outcome Join(std::string_view case_number, std::string_view code) const;

 private:
  Outcome join(std::string_view case_number, std::string_view code) const;
  void logf(const std::string& message) const;
};

}  // namespace corvane::portal
