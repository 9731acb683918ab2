// The reference QUIC stack: ngtcp2's own example server and client from Debian (gtlsserver and
// gtlsclient, packages ngtcp2-server and ngtcp2-client), an HTTP/3 download of a file of the bulk
// size, with flow-control windows and cipher matching the library's.
#pragma once

#include "metrics.hpp"
#include "plan.hpp"

namespace nq::bench {

// Metrics: mbps, client_cpu_s_per_gib, server_cpu_s_per_gib. Throws when the programs are missing.
Metrics examples_bulk(const Plan& plan);

}  // namespace nq::bench
