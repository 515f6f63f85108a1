// Raw bytes through the message port's connection path: the line assembled from pieces cut
// where the fuzzer says under a byte budget it chooses, then read as a message, written as the
// log's text and offered to the per-source log limit. Nothing may crash, hang or leak, and the
// log's text of a message is always one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "lan/conn_fuzz.hpp"
#include "lan/ratelimit.hpp"
#include "lan/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const corvane::lan::fuzz::Read read = corvane::lan::fuzz::ReadConnection(in);
  if (read.status != corvane::lan::LineAssembler::Status::kLine) return 0;
  auto message = corvane::lan::DecodeMessage(read.line);
  if (!message) return 0;
  const std::string text = corvane::Quote(message->Text);
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) std::abort();
  // The sender's address as the limit sees it: one of a few neighbours, by the message's length.
  corvane::lan::SourceRateLimiter limits({.Burst = 3});
  std::vector<corvane::lan::SourceRateLimiter::Report> reports;
  const std::string source = "127.0.0." + std::to_string(2 + message->Text.size() % 3);
  int allowed = 0;
  for (int i = 0; i < 5; ++i) allowed += limits.Admit(source, message->Text.size() % 1024, corvane::Clock::SteadyTime{}, reports);
  if (allowed != 3 || !reports.empty()) std::abort();
  return 0;
}
