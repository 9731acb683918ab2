#include "transport/path_size_guard.hpp"

#include <algorithm>

namespace nq::transport {

namespace {

using Timestamp = PathSizeGuard::Timestamp;

constexpr Timestamp kSecond = 1'000'000'000;
// The hold before the discovered size is tried again starts at 5 s and doubles, up to 10 minutes,
// each time that size fails again before anything sent at it was acknowledged (random loss lets
// some through).
constexpr Timestamp kFirstHold = 5 * kSecond;
constexpr Timestamp kLongestHold = 600 * kSecond;
// A run of datagram losses spans at least this many probe timeouts: heavy random loss takes a
// few datagrams in a row, not all of them for that long.
constexpr Timestamp kLostRunTimeouts = 2;
// MTUs of common links (IPv6 minimum, tunnels, DSL, PPPoE, Ethernet), smallest first.
constexpr std::size_t kLinkMtus[] = {1280, 1390, 1454, 1492, 1500};
constexpr std::size_t kIpv4UdpHeaders = 20 + 8;
constexpr std::size_t kIpv6UdpHeaders = 40 + 8;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << 48) - 1;

}  // namespace

void PathSizeGuard::on_timer(std::size_t discovered, std::uint64_t ptos, Timestamp now, Timestamp pto) noexcept {
  if (ptos < run_base_) run_base_ = 0;  // the run a change was made in ended: something was acknowledged
  last_ptos_ = ptos;
  if (phase_ == Phase::Held && now >= hold_until_) {
    retried_full_ = true;
    enter(Phase::Trial, SIZE_MAX, now, pto);
    return;
  }
  // After a change made during a run, the run's timeouts count against the new size from its second
  // one on (the probe of the timeout that made the change may have left at the old size). The run
  // need not end first: a size taken for working by mistake (its acknowledgement was of an older
  // packet) lets nothing through, and the timeouts only go on rising.
  const std::uint64_t needed = run_base_ == 0 ? kLossTimeouts : std::max(kLossTimeouts, run_base_ + 2);
  if (ptos >= needed) fail(discovered, now, pto);
}

void PathSizeGuard::on_stream_acked(Timestamp now, Timestamp pto) noexcept {
  if (phase_ == Phase::Trial && now >= settled_at_) succeed(now, pto);
}

void PathSizeGuard::on_datagram_acked(std::uint64_t tag, Timestamp now, Timestamp pto) noexcept {
  if ((tag >> 16) != (generation_ & kGenerationMask) || (tag & 0xffff) <= good_) return;
  lost_run_ = 0;
  if (phase_ == Phase::Trial) succeed(now, pto);
}

void PathSizeGuard::on_datagram_lost(std::uint64_t tag, std::size_t discovered, Timestamp now,
                                     Timestamp pto) noexcept {
  if ((tag >> 16) != (generation_ & kGenerationMask) || (tag & 0xffff) <= good_) return;
  if (lost_run_++ == 0) lost_run_since_ = now;
  if (lost_run_ >= kLostDatagrams && now >= lost_run_since_ + kLostRunTimeouts * pto) fail(discovered, now, pto);
}

void PathSizeGuard::set_first_hop(std::size_t payload, std::size_t discovered, Timestamp now,
                                  Timestamp pto) noexcept {
  const std::size_t first_hop = payload == 0 ? SIZE_MAX : std::max(payload, kFloor);
  if (first_hop == first_hop_) return;
  const bool narrower = first_hop < limit(discovered);
  first_hop_ = first_hop;
  if (!narrower) return;
  good_ = std::min(good_, first_hop_);
  // Packets sent before now were larger: their fate says nothing about the new size.
  enter(phase_, ceiling_, now, pto);
}

void PathSizeGuard::fail(std::size_t discovered, Timestamp now, Timestamp pto) noexcept {
  const std::size_t size = limit(discovered);
  if (size <= kFloor) return;  // nothing smaller to keep to
  if (phase_ == Phase::Free) {
    good_ = kFloor;
    failed_ = SIZE_MAX;
    hold_period_ = kFirstHold;
  } else if (size <= good_) {
    good_ = kFloor;  // narrowed again
  }
  // The discovered size failing again right after its hold: hold longer next time.
  if (phase_ == Phase::Trial && retried_full_) hold_period_ = std::min(hold_period_ * 2, kLongestHold);
  retried_full_ = false;
  failed_ = std::min(failed_, size);
  next_step(discovered, now, pto);
}

// The discovered size working again ends it all; a smaller size working leads to the next one.
void PathSizeGuard::succeed(Timestamp now, Timestamp pto) noexcept {
  if (ceiling_ == SIZE_MAX) {
    phase_ = Phase::Free;
    ++generation_;
    good_ = kFloor;
    failed_ = SIZE_MAX;
    retried_full_ = false;
    lost_run_ = 0;
    return;
  }
  good_ = std::min(ceiling_, first_hop_);
  next_step(SIZE_MAX, now, pto);
}

void PathSizeGuard::next_step(std::size_t discovered, Timestamp now, Timestamp pto) noexcept {
  const std::size_t headers = ipv6_ ? kIpv6UdpHeaders : kIpv4UdpHeaders;
  const std::size_t top = std::min({failed_, discovered, first_hop_ == SIZE_MAX ? SIZE_MAX : first_hop_ + 1});
  for (std::size_t mtu : kLinkMtus) {
    const std::size_t size = mtu - headers;
    if (size > good_ && size < top) {
      enter(Phase::Trial, size, now, pto);
      return;
    }
  }
  enter(Phase::Held, good_, now, pto);
  hold_until_ = now + hold_period_;
}

void PathSizeGuard::enter(Phase phase, std::size_t ceiling, Timestamp now, Timestamp pto) noexcept {
  phase_ = phase;
  ceiling_ = ceiling;
  ++generation_;
  settled_at_ = now + pto;
  lost_run_ = 0;
  run_base_ = last_ptos_;
}

}  // namespace nq::transport
