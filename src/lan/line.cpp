#include "lan/line.hpp"

#include <algorithm>

namespace corvane::lan {

LineAssembler::Status LineAssembler::Feed(std::string_view piece) {
  if (status_ != Status::kNeedMore) return status_;
  const std::size_t lf = piece.find('\n');
  const std::size_t take = lf == std::string_view::npos ? piece.size() : lf + 1;
  if (take > max_ - line_.size()) {
    giveUp(Status::kTooLong);
    return status_;
  }
  const std::size_t need = line_.size() + take;
  if (need > held_) {
    // Doubling keeps the copies few; the bound caps what one line may ever reserve.
    const std::size_t grow = std::min(std::max(need, 2 * held_), max_);
    if (hold_ && !hold_(grow)) {
      giveUp(Status::kEvicted);
      return status_;
    }
    held_ = grow;
    line_.reserve(grow);
  }
  line_.append(piece.substr(0, take));
  if (lf != std::string_view::npos) {
    status_ = Status::kLine;
  } else if (line_.size() == max_) {
    // Full without a line feed: no further byte can end the line within the bound.
    giveUp(Status::kTooLong);
  }
  return status_;
}

void LineAssembler::Evict() {
  if (status_ == Status::kNeedMore) giveUp(Status::kEvicted);
}

std::string LineAssembler::TakeLine() {
  std::string line = std::move(line_);
  line_.clear();
  tell(0);
  return line;
}

void LineAssembler::giveUp(Status final) {
  status_ = final;
  std::string().swap(line_);
  held_ = 0;
  // An evicted holder's count is already 0 at the budget.
  if (final != Status::kEvicted) tell(0);
}

void LineAssembler::tell(std::size_t bytes) {
  held_ = bytes;
  if (hold_) (void)hold_(bytes);
}

}  // namespace corvane::lan
