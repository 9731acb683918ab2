// The registry entry of one connection, shared by the registry, its tasks, its streams and calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "async/broadcast.hpp"
#include "ffi/data_share.hpp"
#include "identity/peer_id.hpp"
#include "sync/guarded.hpp"
#include "transport/quic_connection.hpp"

namespace nq {

struct EndpointEntry;
struct StreamEntry;

struct ConnectionStreams {
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> stream_set;
  bool closed = false;  // the connection's end has been reported; set once, under this lock
};

struct ConnectionEntry {
  std::shared_ptr<EndpointEntry> endpoint;
  std::uint64_t endpoint_id = 0;
  std::uint64_t connection_id = 0;
  // Absent while an outbound handshake is under way; never emptied once filled.
  Guarded<std::optional<transport::QuicConnection>> transport;
  Guarded<std::optional<PeerId>> peer_id;
  async::BroadcastSetter close_signal{false};  // raised only by the connection shutdown
  Guarded<ConnectionStreams> streams;          // the connection's stream lock
  const std::shared_ptr<DataShare> data_share = std::make_shared<DataShare>();

  // A copy of the transport connection, when there is one and its lock is sound.
  std::optional<transport::QuicConnection> transport_copy();
  // Only its engine, for calls that need nothing else (no copy of the peer's key).
  std::shared_ptr<transport::ConnectionCore> transport_core();
};

inline std::optional<transport::QuicConnection> ConnectionEntry::transport_copy() {
  auto slot = transport.lock();
  if (slot.damaged()) return std::nullopt;
  return *slot;
}

inline std::shared_ptr<transport::ConnectionCore> ConnectionEntry::transport_core() {
  auto slot = transport.lock();
  if (slot.damaged() || !*slot) return nullptr;
  return (*slot)->connection;
}

}  // namespace nq
