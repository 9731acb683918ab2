// norvane_quic_connection_send_datagram / norvane_quic_connection_max_datagram_size.
#include <algorithm>
#include <limits>
#include <vector>

#include "ffi/connection_entry.hpp"
#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "norvane_quic.h"

namespace {

// The engine of an established connection, or null.
std::shared_ptr<nq::transport::ConnectionCore> established_connection(nq::RuntimeInner& inner, uint64_t connection_id) {
  auto entry = nq::registry_find(inner.connections, connection_id);
  if (!entry) return nullptr;
  return entry->transport_core();
}

}  // namespace

extern "C" NORVANE_QUIC_API int32_t norvane_quic_connection_send_datagram(NorvaneQuicRuntime* runtime,
                                                                          uint64_t connection_id, const uint8_t* data,
                                                                          int32_t data_len) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (connection_id == 0 || data_len < 0 || (data_len != 0 && data == nullptr)) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto connection = established_connection(guard->inner(), connection_id);
    if (!connection) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    std::vector<std::uint8_t> payload;
    if (data_len > 0) payload.assign(data, data + data_len);
    auto sent = nq::transport::QuicConnection::send_datagram_on(*connection, std::move(payload));
    if (sent) return NORVANE_QUIC_OK;
    nq::set_error(guard->inner(), sent.error().display());
    return sent.error().kind() == nq::NorvaneQuicError::Kind::DatagramTooLarge ? -2 : -1004;
  });
}

extern "C" NORVANE_QUIC_API int32_t norvane_quic_connection_max_datagram_size(NorvaneQuicRuntime* runtime,
                                                                              uint64_t connection_id,
                                                                              int32_t* out_max_datagram_size) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (out_max_datagram_size == nullptr || connection_id == 0) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    *out_max_datagram_size = 0;
    auto connection = established_connection(guard->inner(), connection_id);
    if (!connection) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    const auto limit = connection->max_datagram_size();
    if (!limit) {
      nq::set_error(guard->inner(), "RFC 9221 datagrams unavailable on this connection");
      return NORVANE_QUIC_ERR_DATAGRAMS_UNAVAILABLE;
    }
    *out_max_datagram_size =
        static_cast<int32_t>(std::min<std::size_t>(*limit, std::numeric_limits<int32_t>::max()));
    return NORVANE_QUIC_OK;
  });
}
