#include "ffi/endpoint_lifecycle.hpp"

#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"

namespace nq {

namespace {
constexpr std::string_view kEndpointClosedReason = "endpoint closed";
}

void close_endpoint_entry(RuntimeInner& inner, const std::shared_ptr<EndpointEntry>& entry) {
  auto lifecycle = entry->lifecycle.lock();
  if (lifecycle->closed) return;
  lifecycle->closed = true;
  registry_remove(inner.endpoints, entry->id);
  entry->shutdown_signal.set(true);

  // Each connection is reached through its own entry, not the registry: a connection whose shutdown
  // is under way is already out of the registry, and its ConnectionClosed must still come before
  // EndpointClosed. The shutdown below takes the connection's stream lock, so it returns only after
  // a concurrent shutdown has queued its event; an entry that is gone has finished its shutdown.
  auto connection_ids = std::move(lifecycle->connection_ids);
  lifecycle->connection_ids.clear();
  for (auto& [id, weak] : connection_ids) {
    if (auto connection = weak.lock())
      emit_connection_shutdown_internal(inner, *connection, 0, kEndpointClosedReason, false);
  }

  entry->endpoint.close(0, kEndpointClosedReason);
  push_lifecycle_event(inner, make_event(NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, entry->id), {});
}

}  // namespace nq
