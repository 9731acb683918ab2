// Ending an endpoint: used by norvane_quic_endpoint_close and by the runtime close.
#pragma once

#include <memory>

namespace nq {

struct RuntimeInner;
struct EndpointEntry;

// Idempotent: the first call unregisters the endpoint, stops its accept loop, shuts down its
// connections, closes the transport endpoint and queues EndpointClosed.
void close_endpoint_entry(RuntimeInner& inner, const std::shared_ptr<EndpointEntry>& entry);

}  // namespace nq
