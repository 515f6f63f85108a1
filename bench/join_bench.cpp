// Joins per second against the development portal on loopback: the whole `Client::Join`, from
// the request to the verified outcome, one after the other on one thread.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "portal/client.hpp"
#include "testing/devportal.hpp"

namespace {

void BM_Join(benchmark::State& state) {
  static corvane::portal::SuitePortal suite;
  static const bool started = [] {
    suite.Start({"--code", "123456789"});
    return true;
  }();
  (void)started;
  auto portal = suite.Fresh();
  if (!portal) {
    state.SkipWithError(portal.error().message().c_str());
    return;
  }
  const corvane::portal::Client client{
      .PortalURL = (*portal)->url(),
      .PublicKeyB64 = (*portal)->publicKey(),
      .MachineID = "bench-machine",
      .HTTPTimeout = std::chrono::seconds(20),
  };
  for (auto _ : state) {
    corvane::portal::Outcome out = client.Join("", "123456789");
    if (!out.OK) {
      state.SkipWithError(("join not accepted: " + out.Reason).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Join)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
