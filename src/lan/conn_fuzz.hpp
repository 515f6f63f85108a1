// What the two connection fuzz targets share: the bytes a peer sends, cut into the pieces its
// reads could deliver at points the fuzzer chooses, fed to a line assembler whose holder sits
// under a byte budget the fuzzer chooses too. Checks the framing's promises on every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lan/line.hpp"

namespace corvane::lan::fuzz {

// The outcome of one connection's read: the final status and, for kLine, the line.
struct Read {
  LineAssembler::Status status = LineAssembler::Status::kNeedMore;
  std::string line;
};

// Input layout: a byte for the line bound (64 to 319, small so that it is reached), a byte for
// the budget (in 64-byte steps; 0 is none), a byte that, when odd, evicts the holder from outside
// after the first piece; then pieces, each a length byte followed by that many bytes.
inline Read ReadConnection(std::string_view in) {
  if (in.size() < 3) return {};
  const std::size_t bound = 64 + static_cast<unsigned char>(in[0]);
  const std::size_t budget = 64 * static_cast<std::size_t>(static_cast<unsigned char>(in[1]));
  const bool outsideEviction = (static_cast<unsigned char>(in[2]) & 1) != 0;
  in.remove_prefix(3);

  std::size_t held = 0;  // what the budget believes this holder keeps
  LineAssembler line(bound, [&](std::size_t bytes) {
    if (bytes > bound) std::abort();  // never more than the bound is reserved
    if (budget != 0 && bytes > budget) {
      held = 0;
      return false;
    }
    held = bytes;
    return true;
  });
  bool first = true;
  while (!in.empty() && line.status() == LineAssembler::Status::kNeedMore) {
    const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    const std::string_view piece = in.substr(1, len);
    in.remove_prefix(1 + len);
    line.Feed(piece);
    // The budget and the line agree on what is held, and it is never more than the bound.
    if (line.held() != held || held > bound) std::abort();
    if (first && outsideEviction) {
      held = 0;
      line.Evict();
    }
    first = false;
  }
  Read out{.status = line.status()};
  switch (out.status) {
    case LineAssembler::Status::kLine:
      out.line = line.TakeLine();
      if (held != 0) std::abort();  // a complete line is no longer held
      if (out.line.size() > bound || out.line.empty() || out.line.back() != '\n') std::abort();
      if (out.line.find('\n') != out.line.size() - 1) std::abort();
      break;
    case LineAssembler::Status::kTooLong:
    case LineAssembler::Status::kEvicted:
      if (held != 0 || line.held() != 0) std::abort();  // nothing kept once given up
      break;
    case LineAssembler::Status::kNeedMore:
      if (line.held() < line.line().size()) std::abort();  // every byte kept is told
      break;
  }
  return out;
}

}  // namespace corvane::lan::fuzz
