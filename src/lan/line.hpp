// Framing of the one-line TCP records (messages and host service requests): bytes up to and
// including the first line feed, collected from reads of any size, within a bound. Pure and
// free of Asio.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::lan {

// The longest line, line feed included, that the message port and the host service read. A
// sender could otherwise make us hold any amount of memory for the 10 seconds a read may take.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// The size of one read from a connection.
inline constexpr std::size_t kReadChunk = 4096;

// Collects one line from the pieces a connection delivers. Bytes after the line feed are never
// looked at. A plain value; its owner serialises the calls.
class LineAssembler {
 public:
  enum class Status { kNeedMore, kLine, kTooLong };

  explicit LineAssembler(std::size_t maxLine = kMaxLine) : max_(maxLine) {}

  // Takes the next piece. kLine once the line feed has come (then `line()` holds the line with
  // its line feed); kTooLong as soon as the line cannot end within the bound (then nothing is
  // kept). Both are final: later pieces are ignored.
  Status Feed(std::string_view piece);
  const std::string& line() const { return line_; }
  std::string TakeLine() { return std::move(line_); }

 private:
  const std::size_t max_;
  std::string line_;
  Status status_ = Status::kNeedMore;
};

}  // namespace corvane::lan
