// Reading and canonical writing of a signed portal answer of about 1 KiB.
#include <string>

#include <benchmark/benchmark.h>

#include "json/json.hpp"

namespace {

// Laid out as the portal sends it: spaced, members unordered, a few escapes and non-ASCII text.
const std::string kAnswer = R"({
  "data": {
    "state": "joined",
    "case": "C-2031-004417",
    "session_id": "s-7f3a9c2e41d84b6b",
    "company": "Acme <Ltd> & Co \u2014 Pune",
    "engineer": {"name": "Priya Raman", "team": "L2 \u0928\u092e\u0938\u094d\u0924\u0947", "id": 48213},
    "capability": "control",
    "amount": 1.50,
    "ratio": -12.5e-7,
    "server_time": "2031-04-05T06:07:08.123456789Z",
    "features": ["clipboard", "file-transfer", "chat", "reboot", "multi-monitor"],
    "limits": {"max_fps": 30, "max_width": 3840, "max_height": 2160, "idle_timeout_s": 900},
    "notes": "Line one\nLine two\t(tabbed) \"quoted\" path C:\\temp\\x",
    "history": [
      {"at": "2031-04-05T05:55:00Z", "event": "created", "by": "portal"},
      {"at": "2031-04-05T06:01:12Z", "event": "code issued", "by": "engineer"},
      {"at": "2031-04-05T06:07:08Z", "event": "joined", "by": "agent"}
    ],
    "flags": {"recording": false, "consent_required": true, "beta": null},
    "locale": "hi-IN",
    "greeting": "Namaste, \u00e9l\u00e8ve caf\u00e9 \u20ac 10"
  },
  "signature": "InZN33EN/WWomdqBqQHmZ6bT1lp0qkWJacK97tGyup54a10UQr5Rr7v8t7ZwJ47GkB1OL2qm7K/haE2c3a78AA=="
})";

// Each pass builds a fresh result from the same text and destroys it at the end of the loop body,
// so the time covers freeing the parsed value as well as building it.
void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = corvane::json::Parse(kAnswer);
    // Nothing else reads v, so without this the optimiser could drop work whose result is unused.
    benchmark::DoNotOptimize(v);
  }
  // Set after the loop, once the iteration count is final: 1,000 passes over 1,100 bytes would
  // report 1,100,000 bytes. The rate counts input as laid out, spaces and escapes included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kAnswer.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonWriteCanonical(benchmark::State& state) {
  // Parsed once, before timing starts. The result is dereferenced unchecked, so kAnswer has to
  // remain text that Parse accepts.
  const corvane::json::Value v = *corvane::json::Parse(kAnswer);
  const std::size_t size = corvane::json::WriteCanonical(v).size();
  for (auto _ : state) {
    std::string out = corvane::json::WriteCanonical(v);
    benchmark::DoNotOptimize(out);
  }
  // Counts bytes written, not kAnswer's length, so compare time per iteration with BM_JsonParse,
  // not throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_JsonWriteCanonical);

}  // namespace
