// How much each workload does, and in how many rounds.
#pragma once

#include <chrono>
#include <cstdint>

namespace nq::bench {

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kMiB = 1024ull * 1024;

struct Plan {
  int rounds = 3;                            // each workload and its references, interleaved
  std::uint64_t bulk_bytes = kGiB;           // per connection
  std::chrono::milliseconds datagram_time{3000};
  std::chrono::milliseconds handshake_time{3000};
  int rtt_exchanges = 20000;
  // Round trips (a few tens of microseconds) and datagram rates (the step just below where delivery
  // falls) move most from round to round, where one noisy round would move the median of two or
  // three: they take at least this many rounds.
  int noisy_rounds = 5;
  // The round trip beside a bulk transfer: timed for this long once the transfer runs.
  std::chrono::milliseconds loaded_rtt_time{3000};
  int idle_connections = 1000;
  int handshake_clients = 16;
  // The library's runtime runs two worker threads; servers of the references get as many.
  int server_threads = 2;
  std::chrono::milliseconds event_time{2000};

  static Plan full() { return Plan{}; }
  static Plan quick() {
    Plan plan;
    plan.rounds = 2;
    plan.bulk_bytes = 256 * kMiB;
    plan.datagram_time = std::chrono::milliseconds(1000);
    plan.handshake_time = std::chrono::milliseconds(1000);
    plan.rtt_exchanges = 5000;
    plan.loaded_rtt_time = std::chrono::milliseconds(1000);
    plan.event_time = std::chrono::milliseconds(1000);
    return plan;
  }

  // How long one side of a run may take before it is given up: generous, so that only a stall ends it.
  std::chrono::milliseconds run_limit() const {
    return std::chrono::milliseconds(60'000 + 4 * bulk_bytes / (1024 * 1024) * 10);
  }
};

}  // namespace nq::bench
