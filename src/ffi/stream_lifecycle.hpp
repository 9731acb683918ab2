// Registration of peer-opened streams and the one place where a stream's end is announced.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/quic_connection.hpp"

namespace nq {

struct RuntimeInner;
struct ConnectionEntry;
struct StreamEntry;

// The stream's driver is started on `executor`, its connection's loop.
void register_inbound_stream(const std::shared_ptr<RuntimeInner>& inner, const std::shared_ptr<ConnectionEntry>& connection,
                             const asio::any_io_executor& executor, std::optional<transport::SendStream> send,
                             transport::RecvStream recv, bool unidirectional);

// Idempotent: only the first call (or the connection shutdown) announces the end.
void emit_stream_closed_once(RuntimeInner& inner, StreamEntry& entry, std::uint64_t code);

}  // namespace nq
