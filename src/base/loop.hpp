// The agent's two executors and what waits on them, apart from the threads that run them.
//
// Everything that waits on the network runs as handlers on the loop; what blocks runs on the
// pool. On the loop, what strangers on the LAN bring waits behind the rest (LowPriorityExecutor).
// `Loops` owns the two contexts; the agent's `Runtime` (runtime.hpp) adds the threads and
// the stop signal. Code that only needs somewhere to run (the window, the LAN connections, the
// byte budget) depends on this header alone, so it also builds where the rest does not: the
// fuzz targets drive the contexts themselves.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace corvane {

// The loop's executor: what every listener and connection of the agent is built on.
using LoopExecutor = boost::asio::io_context::executor_type;
// The pool's executor, for work that blocks.
using PoolExecutor = boost::asio::io_context::executor_type;
// The disk's executor: one worker for the customer's own files, which a portal call that
// hangs on the pool must never keep waiting.
using DiskExecutor = boost::asio::io_context::executor_type;

// Handlers that wait behind everything else that is ready on the loop: each turn of the loop
// runs at most `perTurn` of them, after the handlers that were ready before it. One per loop,
// found with `Of`; the handlers still queued when the loop is destroyed are destroyed unrun.
class Backlog : public boost::asio::execution_context::service {
 public:
  using key_type = Backlog;
  static boost::asio::execution_context::id id;

  explicit Backlog(boost::asio::execution_context& loop);
  static Backlog& Of(const LoopExecutor& loop);

  // Queues `f` to run on the loop in a later turn. Any thread.
  template <class F>
  void Push(F&& f) {
    push(Task(new TaskOf<std::decay_t<F>>(std::forward<F>(f))));
  }

  // How many handlers run in one turn; tests lower it.
  void SetPerTurn(std::size_t n) { perTurn_ = n; }

 private:
  // A queued handler, erased through plain function pointers rather than virtual calls: the
  // sanitizers check a virtual call's object through a pipe, which a process out of descriptors
  // (the moment a LAN port backs off its accepts) cannot open.
  struct Erased {
    void (*run)(Erased*);      // runs the handler, then frees it
    void (*destroy)(Erased*);  // frees it unrun
  };
  template <class F>
  struct TaskOf final : Erased {
    template <class G>
    explicit TaskOf(G&& g) : Erased{&runIt, &destroyIt}, f(std::forward<G>(g)) {}
    static void runIt(Erased* e) {
      std::unique_ptr<TaskOf> self(static_cast<TaskOf*>(e));
      std::move(self->f)();
    }
    static void destroyIt(Erased* e) { delete static_cast<TaskOf*>(e); }
    F f;
  };
  struct Unrun {
    void operator()(Erased* e) const { e->destroy(e); }
  };
  using Task = std::unique_ptr<Erased, Unrun>;

  void shutdown() override;
  void push(Task task);
  void runTurn();
  void postTurn();  // with mu_ held

  std::mutex mu_;
  std::deque<Task> queue_;
  bool turnPosted_ = false;
  std::size_t perTurn_;
};

// The executor of what must not hold up the window: the LAN's sockets and timers. Their handlers
// run on the loop, one at a time as every handler there does, but through the loop's Backlog.
class LowPriorityExecutor {
 public:
  // Implicit, so that whatever is built on the loop can be built on its back queue instead.
  LowPriorityExecutor(LoopExecutor loop) noexcept : loop_(loop) {}  // NOLINT(google-explicit-constructor)

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return loop_.context(); }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  LowPriorityExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    Backlog::Of(loop_).Push(std::forward<F>(f));
  }

  friend bool operator==(const LowPriorityExecutor& a, const LowPriorityExecutor& b) noexcept {
    return a.loop_ == b.loop_;
  }
  friend bool operator!=(const LowPriorityExecutor& a, const LowPriorityExecutor& b) noexcept { return !(a == b); }

 private:
  LoopExecutor loop_;
};

class Loops {
 public:
  // `poolThreads`: how many threads will run the pool (a hint for its context).
  explicit Loops(std::size_t poolThreads) : pool_(static_cast<int>(poolThreads)) {}
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  LoopExecutor Loop() { return loop_.get_executor(); }
  PoolExecutor Pool() { return pool_.get_executor(); }
  DiskExecutor Disk() { return disk_.get_executor(); }

 protected:
  ~Loops() = default;

  boost::asio::io_context loop_{1};
  boost::asio::io_context pool_;
  boost::asio::io_context disk_{1};
};

// The pause after a failed accept (too many open files, say): short at first, doubling up to
// a second, back to the start after an accept that works. Without it a listener that cannot
// accept spins on the loop and starves every other connection.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next() {
    const auto d = delay_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return d;
  }
  void Reset() { delay_ = std::chrono::milliseconds(5); }

 private:
  std::chrono::milliseconds delay_{5};
};

// Whether a failed accept concerns only the one pending connection: a client that gave up
// before the accept, an empty queue, a signal, a network error of that connection. The next
// accept is then tried at once; a pause would only let the listen queue overflow.
inline bool AcceptFailedForOneConnection(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  }
  switch (ec.value()) {
    // What accept(2) reports for one pending connection; the next one is unaffected.
    case ECONNABORTED:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Whether a failed accept says the process lacks descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM): then, and only then, is waiting before the next accept worth anything.
inline bool AcceptLacksResources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// Runs one step of a connection's handler. Whatever it throws (memory running out, a fault of
// ours) is handed to `fault` as text instead of leaving the loop, so it ends that connection
// only; `fault` itself must not throw.
template <class Step, class Fault>
void Guarded(Step&& step, Fault&& fault) {
  try {
    step();
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

}  // namespace corvane
