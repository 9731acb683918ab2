// The TLS-over-TCP reference: TLS 1.3 through the library's own session factory in TCP mode, so
// it has the same priority string, raw Ed25519 keys both ways, verifier and cipher as the QUIC
// connections it is compared with.
#pragma once

#include "bench_keys.hpp"
#include "metrics.hpp"
#include "plan.hpp"

namespace nq::bench {

// `connections` at once, each sending plan.bulk_bytes to the server.
// Metrics: mbps (aggregate), client_cpu_s_per_gib, server_cpu_s_per_gib.
Metrics tls_bulk(const Keys& keys, const Plan& plan, int connections);
// plan.handshake_clients clients connecting anew in a loop against plan.server_threads server
// threads. A handshake counts once the client has read the server's first byte, sent when the
// server accepted the client's key. Metrics: handshakes_per_s.
Metrics tls_handshakes(const Keys& keys, const Plan& plan);
// 64-byte request, 64-byte reply on one open connection. Metrics: rtt_median_us, rtt_p99_us.
Metrics tls_rtt(const Keys& keys, const Plan& plan);
// The same round trip while a second connection to the same server sends bulk, timed for
// plan.loaded_rtt_time. Metrics: rtt_median_us, rtt_p99_us, bulk_mbps (as the server read it).
Metrics tls_rtt_under_load(const Keys& keys, const Plan& plan);

}  // namespace nq::bench
