// Which connections a LAN port keeps open, told apart by their source address: at most a few per
// source and a bound in all. At the bound in all, a newcomer from a source that holds fewer than
// the busiest source takes the place of that source's oldest connection, so that one flooding
// neighbour cannot lock a quiet one out. Pure and free of Asio; its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/limits.hpp"

namespace corvane::lan {

// How many connections one source address may keep open on one LAN port.
inline constexpr std::size_t kMaxConnectionsPerSource = limits::kLanConnectionsPerSource;

class ConnectionSlots {
 public:
  // Both bounds at least 1.
  ConnectionSlots(std::size_t perSource, std::size_t total);

  struct Admission {
    bool admitted = false;
    // When admitted at the bound in all: the connection that must be closed to make room. It
    // has already left the table.
    std::optional<std::uint64_t> evict;
  };

  // A new connection `id` (unique, given by the caller) from `source`. Refused when the source
  // already holds perSource; at the bound in all, admitted only when the source holds fewer than
  // the busiest source, whose oldest connection then makes room.
  Admission Admit(const std::string& source, std::uint64_t id);

  // Connection `id` from `source` has closed; unknown ids are ignored.
  void Release(const std::string& source, std::uint64_t id);

  std::size_t Open() const { return open_; }
  std::size_t OpenFrom(const std::string& source) const;

 private:
  void remove(std::map<std::string, std::vector<std::uint64_t>>::iterator it, std::size_t index);

  const std::size_t perSource_;
  const std::size_t total_;
  std::size_t open_ = 0;
  // Each source's connections, oldest first (a few per source, so a vector).
  std::map<std::string, std::vector<std::uint64_t>> bySource_;
  // The sources by how many they hold, for the busiest.
  std::set<std::pair<std::size_t, std::string>> byCount_;
};

}  // namespace corvane::lan
