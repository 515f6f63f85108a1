// What the agent lets outside peers hold: the room taken by requests and lines not yet complete,
// and descriptors.
//
// Any local program can reach the window and any machine on the LAN can reach the LAN ports,
// and each of them decides how much it sends and how slowly. A connection's buffers may grow
// with what arrives, but the room they take (their capacity, not the bytes in them) is counted
// together across every connection of the loop; past the budget the connection holding the most
// is closed, so no group of peers can take the process's memory, only one another's share. The
// LAN's connections together have a share of their own within the budget: past it the LAN's
// biggest holder goes, so that LAN peers never close the customer's browser to make room.
//
// When the held room falls well below its last high point (an attack ended), the allocator is
// told to give what was freed back to the system, a moment later and at most once in that
// moment: freed buffers would otherwise stay in the process for good.
//
// Descriptors are split the same way: the LAN ports together may use what the open-file limit
// leaves once the window's connections and a reserve for portal calls, file writes and the
// log are set aside, so that the customer's browser always finds one.
//
// The numbers are in base/limits.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <set>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <memory>

#include "base/limits.hpp"
#include "base/loop.hpp"

namespace corvane {

class HeldBytes;

// Who a holder's bytes are charged to, besides the budget as a whole.
enum class HeldBy { kWindow, kLan };

// The budget of one loop, shared by every connection on it. Loop thread only.
class ByteBudget : public boost::asio::execution_context::service {
 public:
  static ByteBudget& Of(const LoopExecutor& loop);

  void SetLimit(std::size_t limit) { limit_ = limit; }
  void SetLanShare(std::size_t share) { lanShare_ = share; }
  std::size_t Limit() const { return limit_; }
  std::size_t Total() const { return total_; }
  std::size_t TotalOf(HeldBy who) const { return of_[index(who)].total; }
  // How many times the freed memory was handed back to the system.
  std::size_t Returns() const { return returns_; }

  // For the executor's service registry.
  using key_type = ByteBudget;
  static boost::asio::execution_context::id id;
  explicit ByteBudget(boost::asio::execution_context& context) : service(context) {}

 private:
  friend class HeldBytes;
  using Holders = std::set<std::pair<std::size_t, HeldBytes*>>;  // by bytes held, then by address
  struct Share {
    std::size_t total = 0;
    Holders holders;
  };
  static std::size_t index(HeldBy who) { return who == HeldBy::kLan ? 1 : 0; }

  void shutdown() override;
  void set(HeldBytes* holder, std::size_t from, std::size_t to);
  void evictPastLimits();
  void returnMemorySoon();

  std::size_t limit_ = limits::kHeldBytesBudget;
  std::size_t lanShare_ = limits::kLanShareOfHeldBytes;
  std::size_t total_ = 0;
  Holders holders_;
  std::array<Share, 2> of_;
  // Memory handed back: the high point since the last time, and the timer that does it.
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
  std::size_t highPoint_ = 0;
  std::unique_ptr<Timer> returnTimer_;  // made on the first need, gone at shutdown
  bool returnPending_ = false;
  std::size_t returns_ = 0;
};

// One connection's share. Loop thread only.
class HeldBytes {
 public:
  // `evict` closes the holder's connection; it runs synchronously from whichever holder's
  // `Hold` took the budget over, and must not destroy this object.
  HeldBytes(const LoopExecutor& loop, HeldBy who, std::function<void()> evict);
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // The holder's buffers now take `bytes`. Past the LAN's share, the LAN holder keeping the most
  // is evicted; past the budget, the holder keeping the most of all; repeatedly, until both fit
  // (an evicted holder's count drops to 0 and its `evict` runs). Returns false when this holder
  // has been evicted: its connection is closing.
  bool Hold(std::size_t bytes);

  std::size_t Bytes() const { return bytes_; }

 private:
  friend class ByteBudget;
  void evictNow();

  ByteBudget& budget_;
  const HeldBy who_;
  std::function<void()> evict_;
  std::size_t bytes_ = 0;
  bool evicted_ = false;
};

// How many connections one LAN port may keep open in all: `wanted`, or fewer where the
// open-file limit would not leave room for the window's connections and a reserve for portal
// calls, file writes, the log and the listeners; never below the per-source bound unless fewer
// are wanted.
std::size_t LanPortConnectionCap(std::size_t wanted = limits::kLanConnectionsPerPort);

// The same, for an open-file limit of `openFiles`.
std::size_t LanPortConnectionCapFor(std::size_t openFiles, std::size_t wanted);

}  // namespace corvane
