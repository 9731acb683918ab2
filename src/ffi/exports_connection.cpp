// norvane_quic_connection_open / norvane_quic_connection_close.
#include <cstring>
#include <span>
#include <string>

#include "ffi/connect_task.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "ffi/text_args.hpp"
#include "norvane_quic.h"

namespace {

// Peers are judged by key only; the name only has to be a valid TLS server name.
constexpr std::string_view kDefaultServerName = "peer.norvane-quic.invalid";

}  // namespace

extern "C" NORVANE_QUIC_API int32_t norvane_quic_connection_open(NorvaneQuicRuntime* runtime, uint64_t endpoint_id,
                                                                 const char* remote_addr, const char* server_name,
                                                                 const uint8_t* expected_peer_id,
                                                                 uint64_t* out_connection_id) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    nq::RuntimeInner& inner = guard->inner();
    if (out_connection_id == nullptr || endpoint_id == 0) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    *out_connection_id = 0;
    if (remote_addr == nullptr) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    const std::string_view remote_raw(remote_addr);
    if (!nq::is_valid_utf8(remote_raw)) return NORVANE_QUIC_ERR_INVALID_VALUE;
    const auto remote_text = nq::trim_white_space(remote_raw);
    const auto remote = nq::parse_socket_address(remote_text);
    if (!remote) {
      nq::set_error(inner, "invalid remote address '" + std::string(remote_text) + "': " +
                               std::string(nq::kInvalidSocketAddress));
      return NORVANE_QUIC_ERR_INVALID_VALUE;
    }
    std::string name(kDefaultServerName);
    if (server_name != nullptr) {
      const std::string_view raw(server_name);
      if (!nq::is_valid_utf8(raw)) return NORVANE_QUIC_ERR_INVALID_VALUE;
      const auto trimmed = nq::trim_white_space(raw);
      if (!trimmed.empty()) name = std::string(trimmed);
    }
    std::optional<nq::PeerId> expected;
    if (expected_peer_id != nullptr)
      expected.emplace(std::span<const std::uint8_t, nq::PeerId::kSize>(expected_peer_id, nq::PeerId::kSize));

    auto endpoint = nq::registry_find(inner.endpoints, endpoint_id);
    if (!endpoint) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;

    std::shared_ptr<nq::ConnectionEntry> entry;
    std::optional<nq::async::BroadcastObserver> close_watch;
    {
      auto lifecycle = endpoint->lifecycle.lock();
      if (lifecycle->closed) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
      entry = std::make_shared<nq::ConnectionEntry>();
      entry->endpoint = endpoint;
      entry->endpoint_id = endpoint->id;
      entry->connection_id = inner.allocate_id();
      close_watch.emplace(entry->close_signal.subscribe());
      lifecycle->connection_ids.emplace(entry->connection_id, entry);
      nq::registry_insert(inner.connections, entry->connection_id, entry);
    }
    const std::uint64_t id = entry->connection_id;
    auto on_failure = [inner = guard->inner_ptr(), entry] {
      nq::emit_connection_shutdown_internal(*inner, *entry, nq::kInternalFailureCode, nq::kInternalFailure, true);
    };
    // The task runs on the loop that will own the connection, since it goes on as its driver.
    auto seat = endpoint->endpoint.place_connection();
    const auto executor = seat.executor();
    nq::spawn_on_runtime(inner, executor,
                         nq::run_connect_task(nq::ConnectTaskState{std::move(name), *remote, std::move(endpoint),
                                                                   std::move(*close_watch), guard->inner_ptr(),
                                                                   std::move(entry), expected, std::move(seat)}),
                         std::move(on_failure));
    *out_connection_id = id;
    return NORVANE_QUIC_OK;
  });
}

extern "C" NORVANE_QUIC_API void norvane_quic_connection_close(NorvaneQuicRuntime* runtime, uint64_t connection_id,
                                                               uint64_t error_code, const char* reason) {
  nq::silent_barrier([&] {
    auto guard = nq::enter_runtime(runtime);
    if (!guard || connection_id == 0) return;
    std::string_view text = "closed";
    if (reason != nullptr && nq::is_valid_utf8(reason)) text = reason;
    auto entry = nq::registry_find(guard->inner().connections, connection_id);
    if (!entry) return;
    nq::emit_connection_shutdown_internal(guard->inner(), *entry, error_code, text, true);
  });
}
