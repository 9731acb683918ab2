// The one place where a connection's end is reported, and the mapping from the transport's
// account of a closed connection to the code and reason the host receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/connection_error.hpp"

namespace nq {

struct RuntimeInner;
struct ConnectionEntry;

inline constexpr std::uint64_t kMaxWireCode = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t clamp_wire_code(std::uint64_t code) noexcept { return code > kMaxWireCode ? kMaxWireCode : code; }

// The reason reported for an object whose task failed (ended by an exception), with code 1.
inline constexpr std::string_view kInternalFailure = "internal failure";
inline constexpr std::uint64_t kInternalFailureCode = 1;

struct ShutdownDetails {
  std::uint64_t code = 0;
  std::string reason;
};

ShutdownDetails shutdown_details_from_transport_error(const transport::ConnectionError& error);

// Idempotent: the first call closes the streams, unregisters the connection, raises its close
// signal, closes the transport connection and queues ConnectionClosed; later calls do nothing.
// The caller holds none of the connection's locks, no registry lock and not the event-queue lock.
void emit_connection_shutdown_internal(RuntimeInner& inner, ConnectionEntry& entry, std::uint64_t code,
                                       std::string_view reason, bool remove_from_endpoint);

}  // namespace nq
