#include "ffi/accept_loop.hpp"

#include <cstring>
#include <random>

#include "async/select.hpp"
#include "async/waker.hpp"
#include "config/limits.hpp"
#include "ffi/connection_driver.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/endpoint_lifecycle.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"

namespace nq {

namespace {

constexpr std::string_view kTooManyFromPeer = "too many connections from this peer";
constexpr std::string_view kHostNotTakingEvents = "host is not taking events";

// Connections of the endpoint not yet shut down whose peer is `peer`. Under the lifecycle lock.
std::size_t connections_with(const EndpointLifecycleState& lifecycle, const PeerId& peer) {
  std::size_t count = 0;
  for (const auto& [id, weak] : lifecycle.connection_ids) {
    const auto entry = weak.lock();
    // The shutdown raises the close signal before it reports the end and only then leaves this
    // map: a host that saw ConnectionClosed must find the place free.
    if (!entry || entry->close_signal.get()) continue;
    auto known = entry->peer_id.lock();
    if (!known.damaged() && known->has_value() && **known == peer) ++count;
  }
  return count;
}

// Registers an inbound connection and queues its ConnectionAccepted. Null, with the connection
// closed unannounced, when the endpoint is closed, the peer has its bound of connections already,
// or registering fails.
std::shared_ptr<ConnectionEntry> announce_connection(RuntimeInner& inner, const std::shared_ptr<EndpointEntry>& endpoint,
                                                     const transport::QuicConnection& connection) {
  auto entry = std::make_shared<ConnectionEntry>();
  entry->endpoint = endpoint;
  entry->endpoint_id = endpoint->id;
  *entry->transport.lock() = connection;
  *entry->peer_id.lock() = connection.peer_id;
  auto event = make_event(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, endpoint->id);
  std::memcpy(event.peer_id, connection.peer_id.bytes().data(), PeerId::kSize);
  Payload key(connection.peer_spki_der.begin(), connection.peer_spki_der.end());

  auto lifecycle = endpoint->lifecycle.lock();
  if (lifecycle->closed) {
    connection.connection->close(0, "endpoint closed");
    return nullptr;
  }
  // One peer's connections are bounded like its streams: past the bound it is turned away as a
  // closing endpoint turns a late handshake away, and the host hears nothing of it.
  if (connections_with(*lifecycle, connection.peer_id) >= limits::connections_per_peer) {
    connection.connection->close(0, kTooManyFromPeer);
    return nullptr;
  }
  // Its ConnectionAccepted, and all that would follow, would wait behind events the host has not
  // taken: past their bound a new peer is turned away likewise.
  if (!lifecycle_room(inner)) {
    connection.connection->close(0, kHostNotTakingEvents);
    return nullptr;
  }
  entry->connection_id = event.connection_id = inner.allocate_id();
  try {
    lifecycle->connection_ids.emplace(entry->connection_id, entry);
    registry_insert(inner.connections, entry->connection_id, entry);
    push_lifecycle_event(inner, event, std::move(key));
  } catch (...) {
    // Caught inside the lock, which stays sound. The host has not heard of the connection.
    lifecycle->connection_ids.erase(entry->connection_id);
    registry_remove(inner.connections, entry->connection_id);
    connection.connection->close(kInternalFailureCode, kInternalFailure);
    return nullptr;
  }
  return entry;
}

// Completes one inbound handshake; only an admitted peer on a still-open endpoint is reported, and
// once reported, its end is reported whatever happens to this task.
asio::awaitable<void> run_handshake(transport::IncomingAttempt attempt, std::shared_ptr<EndpointEntry> endpoint,
                                    std::shared_ptr<RuntimeInner> inner) {
  auto finished = co_await endpoint->endpoint.finish_incoming(std::move(attempt));
  if (!finished) co_return;
  transport::QuicConnection connection = std::move(finished).value();
  auto entry = announce_connection(*inner, endpoint, connection);
  if (!entry) co_return;
  try {
    co_await drive_connection(std::move(connection), inner, entry);
  } catch (...) {
    emit_connection_shutdown_internal(*inner, *entry, kInternalFailureCode, kInternalFailure, true);
  }
}

}  // namespace

asio::awaitable<void> run_accept_loop(async::BroadcastObserver shutdown_watch, std::shared_ptr<EndpointEntry> entry,
                                      std::shared_ptr<RuntimeInner> inner) {
  auto waker = async::Waker::create();
  shutdown_watch.subscribe(waker);
  entry->endpoint.subscribe_accept(waker);
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(entry->id));

  for (;;) {
    const std::array<bool, 2> ready{shutdown_watch.has_changed(),
                                    entry->endpoint.accept_ready()};
    const auto pick = async::first_ready_fair(ready, rng);
    if (!pick) {
      co_await waker->wait();
      continue;
    }
    if (*pick == 0) {
      shutdown_watch.mark_seen();
      if (shutdown_watch.writer_gone() || shutdown_watch.get()) co_return;
      continue;
    }
    auto attempt = entry->endpoint.try_accept();
    if (!attempt) {
      if (entry->endpoint.accept_closed()) {
        // Closed by its close operation, which reports it, or on its own: it failed.
        report_endpoint_failure(*inner, entry);
        co_return;
      }
      continue;
    }
    {
      auto lifecycle = entry->lifecycle.lock();
      if (lifecycle.damaged() || lifecycle->closed) co_return;  // the attempt is refused as it goes
    }
    // Never waits for a handshake: the transport admits no more attempts than its bound on
    // handshakes in flight, which counts the ones started here until they end.
    // On the loop that will own the connection: the task goes on as its driver.
    const auto executor = attempt->executor();
    spawn_on_runtime(*inner, executor, run_handshake(std::move(*attempt), entry, inner));
  }
}

void report_endpoint_failure(RuntimeInner& inner, const std::shared_ptr<EndpointEntry>& entry) {
  std::vector<std::shared_ptr<ConnectionEntry>> connections;
  {
    auto lifecycle = entry->lifecycle.lock();
    if (lifecycle->closed) return;
    for (const auto& [id, weak] : lifecycle->connection_ids)
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
  }
  for (const auto& connection : connections)
    emit_connection_shutdown_internal(inner, *connection, kInternalFailureCode, kInternalFailure, true);
  close_endpoint_entry(inner, entry);
}

}  // namespace nq
