// The library's QUIC engine driven directly (src/transport, in-process): each side is a forked
// process with its own io_context run by as many threads as the library's runtime has.
#pragma once

#include "bench_keys.hpp"
#include "metrics.hpp"
#include "plan.hpp"

namespace nq::bench {

// One stream per connection, `connections` at once, each sending plan.bulk_bytes to the server.
// Metrics: mbps (aggregate), client_cpu_s_per_gib, server_cpu_s_per_gib.
Metrics transport_bulk(const Keys& keys, const Plan& plan, int connections);
// 1200-byte datagrams (see datagram_tally.hpp): offered in climbing steps (delivered_per_s: the
// best step), then at half that rate (loss_share), then flat out (blast_delivered_per_s,
// blast_loss_share).
Metrics transport_datagrams(const Keys& keys, const Plan& plan);
// plan.handshake_clients client endpoints connecting anew in a loop. Metrics: handshakes_per_s.
Metrics transport_handshakes(const Keys& keys, const Plan& plan);
// 64-byte request, 64-byte reply on one open stream. Metrics: rtt_median_us, rtt_p99_us.
Metrics transport_rtt(const Keys& keys, const Plan& plan);
// The same round trip on one connection while a second connection of the same two endpoints
// sends bulk, timed for plan.loaded_rtt_time. Metrics: rtt_median_us, rtt_p99_us, bulk_mbps (as
// the server read it).
Metrics transport_rtt_under_load(const Keys& keys, const Plan& plan);
// RSS growth of each side over plan.idle_connections idle connections, per connection.
// Metrics: server_bytes_per_connection, client_bytes_per_connection.
Metrics transport_memory(const Keys& keys, const Plan& plan);

}  // namespace nq::bench
