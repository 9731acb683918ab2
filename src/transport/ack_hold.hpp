// Whether the acknowledgement a received packet calls for may wait a little for the reply that
// usually follows. Left to itself, ngtcp2 acknowledges a lone packet an eighth of the smoothed round
// trip after it came (on a fast path a few microseconds, less than a host takes to answer through
// the event queue), and puts an acknowledgement into no packet before that: either way the ACK left
// in a packet of its own and the reply in another, two sends, two receives and two decryptions per
// message each way. So ngtcp2 is told to acknowledge every packet at once (Ngtcp2Session), and the
// connection holds the flush instead: the acknowledgement then rides on the reply, as TCP's delayed
// acknowledgement does.
//
// A hold is taken only for a lone packet that brought data, while nothing of ours is in flight or
// waiting: nothing else then needs the flush it skips (no loss to repair, no window that opened).
// It ends at the first flush (which carries the acknowledgement), at the next packet received (a
// second packet is acknowledged at once, as ngtcp2 would), or once kWindow has passed; timers fall
// due at its end at the latest. Plain state, guarded by the connection's lock.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

#include "transport/ngtcp2_session.hpp"

namespace nq::transport {

class AckHold {
 public:
  // Far below the 25 ms maximum acknowledgement delay the peer was told, and above what a host
  // takes to answer. Long enough that in a steady exchange the connection's timer is set once per
  // window rather than once per message: each hold ends later than the one before, so the timer
  // armed for the first fires early and is set again (see ConnectionCore::arm_timer_locked), and
  // setting a timer this close costs microseconds on a virtual machine.
  static constexpr Timestamp kWindow = 1'000'000;  // ns
  static_assert(kWindow * 10 <= NGTCP2_DEFAULT_MAX_ACK_DELAY, "we announce ngtcp2's default");

  // A receive that would flush now: `packets` received, whether they brought stream data or a
  // datagram, and whether the connection has nothing in flight or waiting to go. True: hold the
  // flush, for kWindow at the most.
  bool on_receive(Timestamp now, std::size_t packets, bool brought_data, bool quiet) noexcept {
    if (held_ || packets != 1 || !brought_data || !quiet) {
      held_ = false;
      return false;
    }
    held_ = true;
    until_ = now + kWindow;
    return true;
  }

  bool held() const noexcept { return held_; }

  // A flush ran: what was held went with it.
  void release() noexcept { held_ = false; }

  // The timer fired: true while the hold still stands (then re-armed, ngtcp2's timers untouched).
  bool stands_at(Timestamp now) noexcept {
    if (held_ && now >= until_) held_ = false;
    return held_;
  }

  // The timer's deadline, given ngtcp2's: the hold's end while it stands, so that it ends then
  // even when ngtcp2 has nothing due.
  Timestamp deadline(Timestamp expiry) const noexcept { return held_ ? until_ : expiry; }

 private:
  bool held_ = false;
  Timestamp until_ = 0;
};

}  // namespace nq::transport
