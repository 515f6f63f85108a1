// Framing of the one-line TCP records (messages and host service requests): bytes up to and
// including the first line feed, collected from reads of any size, within a bound. Pure and
// free of Asio.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/limits.hpp"

namespace corvane::lan {

// The longest line, line feed included, that the message port and the host service read. A
// sender could otherwise make us hold any amount of memory for the 10 seconds a read may take.
inline constexpr std::size_t kMaxLine = limits::kLanLineBytes;
// The size of one read from a connection.
inline constexpr std::size_t kReadChunk = 4096;

// Collects one line from the pieces a connection delivers. Bytes after the line feed are never
// looked at. The buffer grows with what arrives (doubling, never past the bound), so a
// connection that has sent ten bytes holds about ten bytes, not the bound.
//
// `hold`, when set, is told before the buffer grows how many bytes the unfinished line will
// then keep, and 0 once the line is complete, too long or given up; it answers false when the
// holder's share of memory is withdrawn (the process's byte budget evicted it), and the line is
// given up at once. A plain value; its owner serialises the calls.
class LineAssembler {
 public:
  enum class Status { kNeedMore, kLine, kTooLong, kEvicted };
  using Hold = std::function<bool(std::size_t bytes)>;

  explicit LineAssembler(std::size_t maxLine = kMaxLine, Hold hold = {}) : max_(maxLine), hold_(std::move(hold)) {}
  LineAssembler(const LineAssembler&) = delete;
  LineAssembler& operator=(const LineAssembler&) = delete;

  // Takes the next piece. kLine once the line feed has come (then `line()` holds the line with
  // its line feed); kTooLong as soon as the line cannot end within the bound, kEvicted when
  // `hold` refused to let it grow (then nothing is kept). All three are final: later pieces are
  // ignored.
  Status Feed(std::string_view piece);
  // Gives the unfinished line up from outside (its holder was evicted while another one was
  // growing): frees the buffer and makes kEvicted final. A line already complete stays.
  void Evict();
  Status status() const { return status_; }
  const std::string& line() const { return line_; }
  // The bytes the unfinished line keeps in memory, as `hold` was last told: the buffer reserved
  // for it (the allocator may round up a little), 0 when none.
  std::size_t held() const { return held_; }
  // The complete line; `hold` is told 0, as the connection no longer keeps it.
  std::string TakeLine();

 private:
  void giveUp(Status final);
  void tell(std::size_t bytes);

  const std::size_t max_;
  const Hold hold_;
  std::string line_;
  std::size_t held_ = 0;
  Status status_ = Status::kNeedMore;
};

}  // namespace corvane::lan
