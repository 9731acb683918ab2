// The packet size a connection keeps to when its path narrows without a word (ICMP "too big" lost
// or filtered: a black hole). ngtcp2 0.12.1 only ever raises its discovered size, and its probing
// runs once, after the handshake; so this guard caps packets below the discovered size while
// packets of that size are being lost, and searches the sizes of common links between the 1200
// bytes every QUIC path carries and the size that failed, using the connection's own traffic (a
// size counts as working once data sent at it is acknowledged). After a hold it tries the
// discovered size again, holding longer each time that fails outright.
//
// Losses reach it two ways: probe timeouts in a row (packets with stream data arm ngtcp2's loss
// timer) and runs of lost datagram packets (ngtcp2 arms no timer for those, but reports each one
// lost once a later packet is acknowledged). Where the host's routing tells how much the first hop
// carries (its link, or a path MTU it learned from ICMP), no size above that is sent or tried.
// Pure logic over timestamps; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::transport {

class PathSizeGuard {
 public:
  using Timestamp = std::uint64_t;  // nanoseconds, as the session counts time

  static constexpr std::size_t kFloor = 1200;
  // Probe timeouts in a row, and lost datagram packets in a row, that mean the size does not fit.
  static constexpr std::uint64_t kLossTimeouts = 4;
  static constexpr std::uint32_t kLostDatagrams = 4;

  // `ipv6`: the header sizes the common link sizes are reduced by.
  explicit PathSizeGuard(bool ipv6) noexcept : ipv6_(ipv6) {}

  // The largest UDP payload to send, given the size path MTU discovery reached.
  std::size_t limit(std::size_t discovered) const noexcept {
    const std::size_t guarded = discovered < ceiling_ ? discovered : ceiling_;
    return guarded < first_hop_ ? guarded : first_hop_;
  }
  // A size is on trial: acknowledgements tell whether it works.
  bool trying() const noexcept { return phase_ == Phase::Trial; }
  // When a hold ends (something must look then), or UINT64_MAX.
  Timestamp hold_end() const noexcept { return phase_ == Phase::Held ? hold_until_ : UINT64_MAX; }

  // After each timer: ends a hold that is over, and takes `ptos` probe timeouts in a row as the
  // current size failing (kLossTimeouts of them, or two more than at the last change while the run
  // it was made in goes on).
  void on_timer(std::size_t discovered, std::uint64_t ptos, Timestamp now, Timestamp pto) noexcept;
  // Stream data was acknowledged: the size on trial works, once packets sent before the trial
  // began are settled (a probe timeout after it began).
  void on_stream_acked(Timestamp now, Timestamp pto) noexcept;

  // What the host's routing now says the first hop carries (0: nothing known). A narrower first
  // hop takes effect at once, as a change of size; a wider one is what sizes are tried up to.
  void set_first_hop(std::size_t payload, std::size_t discovered, Timestamp now, Timestamp pto) noexcept;

  // Datagram packets carry a tag naming the size they needed and the guard's state they were
  // sent in; settling those from an older state says nothing about the current size.
  std::uint64_t datagram_tag(std::size_t needed) const noexcept { return (generation_ << 16) | (needed & 0xffff); }
  void on_datagram_acked(std::uint64_t tag, Timestamp now, Timestamp pto) noexcept;
  void on_datagram_lost(std::uint64_t tag, std::size_t discovered, Timestamp now, Timestamp pto) noexcept;

 private:
  enum class Phase {
    Free,   // no cap: the discovered size
    Trial,  // trying ceiling_ (SIZE_MAX: the discovered size again)
    Held,   // at good_ until hold_until_, then the discovered size is tried again
  };

  void fail(std::size_t discovered, Timestamp now, Timestamp pto) noexcept;
  void succeed(Timestamp now, Timestamp pto) noexcept;
  // The next larger common size to try between good_ and failed_, or hold at good_.
  void next_step(std::size_t discovered, Timestamp now, Timestamp pto) noexcept;
  void enter(Phase phase, std::size_t ceiling, Timestamp now, Timestamp pto) noexcept;

  bool ipv6_;
  Phase phase_ = Phase::Free;
  std::size_t ceiling_ = SIZE_MAX;
  std::size_t good_ = kFloor;       // the largest size known to work since the path narrowed
  std::size_t failed_ = SIZE_MAX;   // the smallest size known to fail since then
  std::size_t first_hop_ = SIZE_MAX;  // what the first hop carries, as far as the host knows
  std::uint64_t generation_ = 0;    // counts state changes
  Timestamp settled_at_ = 0;        // acknowledgements from then on are for the current size
  Timestamp hold_until_ = 0;
  Timestamp hold_period_ = 0;       // the next hold's length; 0: the first
  bool retried_full_ = false;       // the current trial is the discovered size again
  std::uint64_t last_ptos_ = 0;     // probe timeouts in a row at the last timer
  std::uint64_t run_base_ = 0;      // those at the last change, while that run goes on; 0: none
  std::uint32_t lost_run_ = 0;      // datagram packets above good_ lost in a row
  Timestamp lost_run_since_ = 0;
};

}  // namespace nq::transport
