#include "lan/line.hpp"

namespace corvane::lan {

LineAssembler::Status LineAssembler::Feed(std::string_view piece) {
  if (status_ != Status::kNeedMore) return status_;
  const std::size_t lf = piece.find('\n');
  const std::size_t take = lf == std::string_view::npos ? piece.size() : lf + 1;
  if (take > max_ - line_.size()) {
    status_ = Status::kTooLong;
    std::string().swap(line_);
    return status_;
  }
  line_.append(piece.substr(0, take));
  if (lf != std::string_view::npos) {
    status_ = Status::kLine;
  } else if (line_.size() == max_) {
    // Full without a line feed: no further byte can end the line within the bound.
    status_ = Status::kTooLong;
    std::string().swap(line_);
  }
  return status_;
}

}  // namespace corvane::lan
