// The library through its C interface (the shared library), with a host thread polling
// norvane_quic_next_event the way an application does.
#pragma once

#include "bench_keys.hpp"
#include "metrics.hpp"
#include "plan.hpp"

namespace nq::bench {

// One connection, one stream, plan.bulk_bytes. Metrics: mbps, client_cpu_s_per_gib, server_cpu_s_per_gib.
Metrics capi_bulk(const Keys& keys, const Plan& plan);
// 1200-byte datagrams (see datagram_tally.hpp): offered in climbing steps (delivered_per_s: the
// best step), then flat out (blast_delivered_per_s, blast_loss_share).
Metrics capi_datagrams(const Keys& keys, const Plan& plan);
// 64-byte request, 64-byte reply on one open stream. Metrics: rtt_median_us, rtt_p99_us.
Metrics capi_rtt(const Keys& keys, const Plan& plan);
// Events taken through norvane_quic_next_event per second while a peer streams small writes.
// Metrics: events_per_s.
Metrics capi_events(const Keys& keys, const Plan& plan);

}  // namespace nq::bench
