// The registry entry of one endpoint and its lifecycle state.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "async/broadcast.hpp"
#include "identity/trust_policy.hpp"
#include "sync/guarded.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq {

struct ConnectionEntry;

struct EndpointLifecycleState {
  // Connections not yet shut down; an identifier is added only while `closed` is false. The weak
  // reference lets the endpoint's close reach a connection whose own shutdown has already taken it
  // out of the registry but not yet reported it (see close_endpoint_entry).
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionEntry>> connection_ids;
  bool closed = false;
};

struct EndpointEntry {
  transport::QuicEndpoint endpoint;
  TrustPolicy trust_policy;
  async::BroadcastSetter shutdown_signal{false};
  std::uint64_t id = 0;
  Guarded<EndpointLifecycleState> lifecycle;  // the endpoint's lifecycle lock

  EndpointEntry(transport::QuicEndpoint endpoint, TrustPolicy policy, std::uint64_t id)
      : endpoint(std::move(endpoint)), trust_policy(std::move(policy)), id(id) {}
};

}  // namespace nq
