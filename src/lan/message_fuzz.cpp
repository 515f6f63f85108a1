// Feeds arbitrary bytes to the message port's line framing and message reader, in two pieces
// split where the first byte says, as a peer's connection could deliver them. Nothing may
// crash, hang or leak, and a line is never longer than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lan/line.hpp"
#include "lan/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = data[0] % (all.size() + 1);
  // A small bound, so that the fuzzer reaches it.
  corvane::lan::LineAssembler line(64);
  auto status = line.Feed(all.substr(0, split));
  if (status == corvane::lan::LineAssembler::Status::kNeedMore) status = line.Feed(all.substr(split));
  if (line.line().size() > 64) std::abort();
  if (status == corvane::lan::LineAssembler::Status::kLine) {
    if (line.line().empty() || line.line().back() != '\n') std::abort();
    if (line.line().find('\n') != line.line().size() - 1) std::abort();
    (void)corvane::lan::DecodeMessage(line.line());
  }
  // The whole input as one line, as a full-size bound would take it.
  (void)corvane::lan::DecodeMessage(all);
  return 0;
}
