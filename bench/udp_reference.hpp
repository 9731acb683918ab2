// The plain-UDP reference for datagrams: 1200-byte payloads in batches through sendmmsg and
// recvmmsg, no encryption, no congestion control: the most a datagram path can deliver here.
#pragma once

#include <cstddef>

#include "metrics.hpp"
#include "plan.hpp"

namespace nq::bench {

inline constexpr std::size_t kDatagramSize = 1200;

// Metrics: delivered_per_s, loss_share.
Metrics udp_datagrams(const Plan& plan);

}  // namespace nq::bench
