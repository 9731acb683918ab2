/*
 * Carries one outbound connection from the start of its handshake to the handover to its driver.
 * The handshake and the close signal wake the same waiter, and the one picked decides the path: a
 * close or a failure ends in emit_connection_shutdown_internal, while a success is stored in the
 * entry, announced and passed to drive_connection. The entry's stream lock orders that publication
 * against a concurrent shutdown.
 */
#include "ffi/connect_task.hpp"

#include <cstring>
#include <random>

#include "async/select.hpp"
#include "async/waker.hpp"
#include "ffi/connection_driver.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"

namespace nq {

namespace {

constexpr std::string_view kClosedLocally = "closed locally";

void report_failure(RuntimeInner& inner, ConnectionEntry& entry, const NorvaneQuicError& error) {
  // A connection the host has already closed reports nothing more: its failure must not replace
  // the last-error text of a later call.
  if (entry.streams.lock()->closed) return;
  std::string message = error.display();
  set_error(inner, message);
  // The lock taken for the check above is already released here; this call takes the same stream
  // lock itself.
  emit_connection_shutdown_internal(inner, entry, 1, message, true);
}

}  // namespace

asio::awaitable<void> run_connect_task(ConnectTaskState state) {
  RuntimeInner& inner = *state.inner;
  ConnectionEntry& entry = *state.entry;

  auto started = state.endpoint->endpoint.start_connect(state.remote, state.server_name, state.expected_peer,
                                                         std::move(state.seat));
  if (!started) {
    report_failure(inner, entry, started.error());
    co_return;
  }
  std::optional<transport::PendingConnection> pending(std::move(started).value());

  // Neither side is preferred: when both are ready at once the winner is drawn at random.
  auto waker = async::Waker::create();
  // Both subscriptions come before the first readiness check, so a change between a check and the
  // wait still wakes the task.
  state.close_watch.subscribe(waker);
  pending->subscribe(waker);
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(entry.connection_id));
  std::optional<Result<transport::QuicConnection>> outcome;
  for (;;) {
    const std::array<bool, 2> ready{pending->ready(), state.close_watch.has_changed()};
    const auto pick = async::first_ready_fair(ready, rng);
    if (!pick) {
      co_await waker->wait();
      continue;
    }
    // Index 1 is the close signal, following the order of `ready`; index 0 goes on to the
    // handshake's result.
    if (*pick == 1) {
      pending.reset();  // abandons the handshake in progress
      emit_connection_shutdown_internal(inner, entry, 0, kClosedLocally, true);
      co_return;
    }
    outcome.emplace(pending->take_result());
    break;
  }
  if (!*outcome) {
    report_failure(inner, entry, outcome->error());
    co_return;
  }
  transport::QuicConnection connection = std::move(*outcome).value();
  outcome.reset();

  {
    // Held until the established event is queued. A shutdown needs this lock too, so it is either
    // seen here or queues its closed event after the established one.
    auto streams = entry.streams.lock();
    if (entry.close_signal.get() || streams->closed) {
      // The shutdown call below locks the streams again, so holding on would block it.
      streams.unlock();
      // The entry's transport slot is still empty, so the shutdown call could not reach this
      // connection to close it.
      connection.connection->close(0, kClosedLocally);
      emit_connection_shutdown_internal(inner, entry, 0, kClosedLocally, true);
      co_return;
    }
    {
      auto slot = entry.transport.lock();
      if (!slot.damaged()) *slot = connection;
    }
    {
      auto slot = entry.peer_id.lock();
      if (!slot.damaged()) *slot = connection.peer_id;
    }
    auto event = make_event(NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED, entry.endpoint_id, entry.connection_id);
    std::memcpy(event.peer_id, connection.peer_id.bytes().data(), PeerId::kSize);
    push_lifecycle_event(inner, event, Payload(connection.peer_spki_der.begin(), connection.peer_spki_der.end()));
  }
  co_await drive_connection(std::move(connection), std::move(state.inner), std::move(state.entry));
}

}  // namespace nq
