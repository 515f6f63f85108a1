// What the agent lets outside peers hold: bytes in requests and lines not yet complete, and
// descriptors.
//
// Any local program can reach the window and any machine on the LAN can reach the LAN ports,
// and each of them decides how much it sends and how slowly. A connection's buffer may grow
// with what arrives, but the bytes held in unfinished heads and lines are counted together
// across every connection of the loop; past the budget the connection holding the most is
// closed, so no group of peers can take the process's memory, only one another's share.
//
// Descriptors are split the same way: the LAN ports together may use what the open-file limit
// leaves once the window's connections and a reserve for portal calls, file writes and the
// log are set aside, so that the customer's browser always finds one.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <utility>

#include <boost/asio/execution_context.hpp>

#include "base/loop.hpp"

namespace corvane {

class HeldBytes;

// The budget of one loop, shared by every connection on it. Loop thread only.
class ByteBudget : public boost::asio::execution_context::service {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  static ByteBudget& Of(const LoopExecutor& loop);

  void SetLimit(std::size_t limit) { limit_ = limit; }
  std::size_t Limit() const { return limit_; }
  std::size_t Total() const { return total_; }

  // For the executor's service registry.
  using key_type = ByteBudget;
  static boost::asio::execution_context::id id;
  explicit ByteBudget(boost::asio::execution_context& context) : service(context) {}

 private:
  friend class HeldBytes;
  void shutdown() override {}
  void set(HeldBytes* holder, std::size_t from, std::size_t to);

  std::size_t limit_ = kDefaultLimit;
  std::size_t total_ = 0;
  std::set<std::pair<std::size_t, HeldBytes*>> holders_;  // by bytes held, then by address
};

// One connection's share. Loop thread only.
class HeldBytes {
 public:
  // `evict` closes the holder's connection; it runs synchronously from whichever holder's
  // `Hold` took the budget over, and must not destroy this object.
  HeldBytes(const LoopExecutor& loop, std::function<void()> evict);
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // The holder now keeps `bytes` unfinished. Past the budget, the holder keeping the most is
  // evicted (its count drops to 0 and its `evict` runs), repeatedly, until the total fits.
  // Returns false when this holder has been evicted: its connection is closing.
  bool Hold(std::size_t bytes);

  std::size_t Bytes() const { return bytes_; }

 private:
  void evictNow();

  ByteBudget& budget_;
  std::function<void()> evict_;
  std::size_t bytes_ = 0;
  bool evicted_ = false;
};

// The window's own connections at most: a browser keeps a handful open, and past this the
// longest idle one makes room for the newcomer.
inline constexpr std::size_t kWindowConnections = 128;

// How many connections one LAN port may keep open in all: `wanted`, or fewer where the
// open-file limit would not leave room for the window's connections and a reserve for portal
// calls, file writes, the log and the listeners; never below 16 unless fewer are wanted.
std::size_t LanPortConnectionCap(std::size_t wanted = 1024);

// The same, for an open-file limit of `openFiles`.
std::size_t LanPortConnectionCapFor(std::size_t openFiles, std::size_t wanted);

}  // namespace corvane
