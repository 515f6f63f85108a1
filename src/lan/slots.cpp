/*
 * Admits and releases connections over two views of one table: a map from source to its ids,
 * oldest first, and a set of (count, source) pairs whose last element is the busiest source.
 * Admission picks its eviction from the set, and a source's pair is replaced whenever its count
 * changes, so the views agree between calls.
 */
#include "lan/slots.hpp"

#include <algorithm>

namespace corvane::lan {

ConnectionSlots::ConnectionSlots(std::size_t perSource, std::size_t total)
    : perSource_(std::max<std::size_t>(perSource, 1)), total_(std::max<std::size_t>(total, 1)) {}

std::size_t ConnectionSlots::OpenFrom(const std::string& source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second.size();
}

ConnectionSlots::Admission ConnectionSlots::Admit(const std::string& source, std::uint64_t id) {
  const std::size_t held = OpenFrom(source);
  if (held >= perSource_) return {};
  Admission out{.admitted = true};
  if (open_ >= total_) {
    // Both values are copies, because remove erases the set element they came from. Sources tied
    // on count sort by name, so the greatest name gives way.
    const auto [busiest, busiestSource] = *byCount_.rbegin();
    if (held >= busiest) return {};
    auto victim = bySource_.find(busiestSource);
    out.evict = victim->second.front();
    remove(victim, 0);
  }
  auto [it, inserted] = bySource_.try_emplace(source);
  if (!inserted) byCount_.erase({it->second.size(), source});
  it->second.push_back(id);
  byCount_.emplace(it->second.size(), source);
  ++open_;
  return out;
}

void ConnectionSlots::Release(const std::string& source, std::uint64_t id) {
  auto it = bySource_.find(source);
  if (it == bySource_.end()) return;
  auto& ids = it->second;
  auto pos = std::find(ids.begin(), ids.end(), id);
  if (pos == ids.end()) return;
  remove(it, static_cast<std::size_t>(pos - ids.begin()));
}

void ConnectionSlots::remove(std::map<std::string, std::vector<std::uint64_t>>::iterator it, std::size_t index) {
  auto& ids = it->second;
  // The pair is found by its old count, so it goes before the id does: with 4 ids, (4, source)
  // leaves and (3, source) enters.
  byCount_.erase({ids.size(), it->first});
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(index));
  --open_;
  if (ids.empty()) {
    bySource_.erase(it);
  } else {
    byCount_.emplace(ids.size(), it->first);
  }
}

}  // namespace corvane::lan
