// What the datagram workloads share. Each datagram's first byte tags the phase it belongs to; the
// receiver counts per tag, the sender counts what it handed over, and the figures come from both.
// The library queues every datagram a host sends and drops the oldest when the queue is full, so
// a host sending flat out measures how a connection copes with overload, not how much it carries:
// the offered rate climbs in steps instead, and the rate is the best any step delivered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "child.hpp"
#include "metrics.hpp"

namespace nq::bench {

inline constexpr std::uint8_t kBlastTag = 1;      // flat out
inline constexpr std::uint8_t kPacedTag = 2;      // at half the best step's rate
inline constexpr std::uint8_t kFirstStepTag = 16;
inline constexpr int kRateSteps = 18;

// Datagrams per millisecond offered in step `k`: 20 (20k/s), a quarter more each step, up to some
// 890k/s, above what loopback carries. Past what a connection carries its delivery falls steeply,
// so the best step is the one just below: fine steps keep it close to the most it carries.
double step_rate_per_ms(int k);
inline std::uint8_t step_tag(int k) { return static_cast<std::uint8_t>(kFirstStepTag + k); }

// Received datagrams by tag, with the time of the first and the last.
struct Tally {
  std::array<std::uint64_t, 256> count{};
  std::array<std::uint64_t, 256> first_ns{}, last_ns{};
  std::uint64_t all = 0;

  void add(std::uint8_t tag, std::uint64_t now_ns) noexcept {
    if (count[tag]++ == 0) first_ns[tag] = now_ns;
    last_ns[tag] = now_ns;
    ++all;
  }
  std::uint64_t total() const noexcept { return all; }
  // From the first datagram of any tag to the last.
  double seconds() const noexcept;
  // received_<tag> and seconds_<tag> of every tag seen.
  void report(Link& link) const;
};

// The best rate over the steps, datagrams per second: received in a step over the step's time.
double best_step_rate(const std::array<std::uint64_t, 256>& received, std::chrono::milliseconds step);

// Sends at `per_ms` a millisecond (0: as fast as `send` returns), from `start_ns`: true while the
// sender is ahead, after a short nap. Short naps keep the bursts small: at these rates a 200 µs
// nap (and its overshoot under load) already makes bursts larger than a receiver's 64 KiB of
// datagram buffer.
inline bool pace(double per_ms, std::uint64_t start_ns, std::uint64_t now_ns, std::uint64_t sent) {
  if (per_ms <= 0 || static_cast<double>(sent) < per_ms * static_cast<double>(now_ns - start_ns) / 1e6) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  return true;
}

// From the sender's report (sent_<tag>, step_ms) and the receiver's (received_<tag>,
// seconds_<tag>): delivered_per_s (the best step), blast_delivered_per_s, blast_loss_share, and
// loss_share where there was a paced phase.
Metrics datagram_metrics(const Metrics& sender, const Metrics& receiver);

std::string tag_key(const char* what, std::uint8_t tag);

}  // namespace nq::bench
