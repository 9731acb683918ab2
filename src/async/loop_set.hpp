// Where long-lived work runs. A runtime gives each worker thread an event loop of its own; each
// endpoint and each connection is owned by one of those loops for its whole life, so that its
// receive, timers and sends never wake or wait for the other thread. The loops of one runtime
// form a set, reachable from each of its io_contexts (an io_context service), and a new object
// takes a seat on the least loaded loop of the set. An io_context outside any set is a loop of
// its own that any number of threads may run.
#pragma once

#include <asio/io_context.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace nq::async {

namespace detail {
struct LoopLoads;
}

// What a seat counts towards: endpoints and connections are balanced apart, so that a worker
// with the endpoint does not push every connection away from that endpoint's thread.
enum class SeatKind { Endpoint, Connection };

// A place on one loop, held by the object that runs there. Move-only; dropping it gives the place
// back. The loop itself must outlive the seat.
class LoopSeat {
 public:
  LoopSeat(LoopSeat&& other) noexcept;
  LoopSeat& operator=(LoopSeat&& other) noexcept;
  LoopSeat(const LoopSeat&) = delete;
  LoopSeat& operator=(const LoopSeat&) = delete;
  ~LoopSeat();

  asio::io_context& context() const noexcept { return *context_; }
  asio::io_context::executor_type executor() const noexcept { return context_->get_executor(); }
  // True when exactly one thread runs the loop: handlers posted to it never run in parallel,
  // and a caller already on it is on the owner's thread.
  bool single_threaded() const noexcept { return single_; }
  // The calling thread is the one running this loop.
  bool on_owner_thread() const noexcept { return context_->get_executor().running_in_this_thread(); }

  // The set's first loop other than this one (a runtime's set has two), or null outside a set.
  asio::io_context* neighbour() const noexcept;
  // Adds `bytes` that the seat's object moved (sent, or received for it) to its loop's traffic
  // (see loop_traffic); nothing outside a set. Any thread.
  void count_traffic(std::size_t bytes) const noexcept;

  // The least loaded loop of `context`'s set for `kind` (ties: the loop of `prefer` if it is one of
  // the set, then the first); `context` itself when it belongs to no set.
  static LoopSeat take(asio::io_context& context, SeatKind kind, const asio::io_context* prefer = nullptr);

 private:
  LoopSeat(asio::io_context& context, std::shared_ptr<detail::LoopLoads> loads, std::size_t index,
           SeatKind kind) noexcept;
  void give_back() noexcept;

  asio::io_context* context_;
  std::shared_ptr<detail::LoopLoads> loads_;  // null: a loop outside any set
  std::size_t index_ = 0;
  SeatKind kind_ = SeatKind::Connection;
  bool single_ = false;
};

// Makes `loops` one set. Each must be run by exactly one thread, and none may be in a set yet.
void make_loop_set(std::span<asio::io_context* const> loops);

// The running total of bytes that the objects seated on `loop` counted, or null when `loop`
// belongs to no set: how its worker tells a loop busy with data from a quiet one (idle_spin.hpp).
const std::atomic<std::size_t>* loop_traffic(asio::io_context& loop);

// The running total of bytes counted on every loop of one set, for a host thread that waits on the
// set's work (idle_spin.hpp); holds the set's counts alive. Zero for a loop outside any set.
class SetTraffic {
 public:
  SetTraffic() = default;  // counts nothing
  explicit SetTraffic(asio::io_context& any_loop_of_the_set);
  std::size_t total() const noexcept;

 private:
  std::shared_ptr<const detail::LoopLoads> loads_;
};

}  // namespace nq::async
