// Every bound that a peer or a host can push on, in one table. The README's "Limits" section and the
// public header list the same names and values (a test compares them), so a bound that is not here
// does not exist.
//
// X(name, value, unit, meaning): `name` becomes nq::limits::name.
#pragma once

#include <cstdint>
#include <string_view>

// clang-format off
#define NQ_LIMITS(X)                                                                                          \
  /* host: event queue */                                                                                     \
  X(pending_data_events, 4096, "events", "data events (datagrams, stream data) queued for the host, runtime-wide") \
  X(pending_lifecycle_events, 65536, "events", "connection and stream events queued for the host past which peers' new connections are turned away and their new streams wait") \
  X(connection_data_events, 1024, "events", "data events of one connection queued; less while many connections want room") \
  /* host: streams */                                                                                         \
  X(stream_send_queue, 256, "writes", "writes queued on one stream before stream_send returns -3")           \
  X(stream_read_chunk, 65536, "bytes", "the largest payload of one StreamData event")                         \
  /* host: datagrams */                                                                                       \
  X(datagram_send_bytes, 1048576, "bytes", "datagrams the host queued on one connection and not yet sent, and one datagram per 40 bytes of it; past it the oldest go") \
  /* peer: streams */                                                                                         \
  X(peer_bidi_streams, 256, "streams", "bidirectional streams a peer may have open, until the host took each one's end") \
  X(peer_uni_streams, 256, "streams", "unidirectional streams a peer may have open, until the host took each one's end") \
  X(peer_uni_streams_per_connection, 65536, "streams", "unidirectional streams a peer may open over one connection's life") \
  X(connection_receive_window, 67108864, "bytes", "stream data a peer may send one connection beyond what the host's streams have taken; a peer past the granted window is closed with FLOW_CONTROL_ERROR") \
  X(stream_receive_window, 33554432, "bytes", "stream data a peer may send one stream beyond what the host has taken of it; likewise closed past it") \
  /* peer: datagrams */                                                                                       \
  X(datagram_receive_bytes, 65536, "bytes", "datagrams one connection received and has not passed on as events, and one datagram per 40 bytes of it; past it the oldest go") \
  /* peer: handshakes */                                                                                      \
  X(attempt_datagrams, 16, "datagrams", "datagrams kept for one inbound attempt before its handshake starts")  \
  X(handshakes_before_retry, 64, "handshakes", "handshakes in flight on one endpoint past which a new client must prove its address (Retry)") \
  X(handshakes_in_flight, 256, "handshakes", "handshakes in flight on one endpoint; a new client's Initial past it is dropped unanswered") \
  X(handshakes_before_address_share, 192, "handshakes", "handshakes in flight on one endpoint past which a client address holding its share gets no more, so the rest stay for other addresses") \
  X(handshakes_per_address, 16, "handshakes", "share of one client address (IPv4, IPv6 /56) once shares apply: as many with its address proven, and as many without") \
  X(retry_token_lifetime_ms, 10000, "ms", "how long the token of a Retry proves the client's address")        \
  /* peer: connections */                                                                                     \
  X(connection_inbox_bytes, 4194304, "bytes", "received datagrams one connection holds before its worker processes them; a batch that finds it full is dropped") \
  X(endpoint_receive_batches, 2, "batches", "receive batches (16 messages of up to 64 KiB) one endpoint reads into; an inbox holds a large batch's datagrams in place while another batch is free, and copies them otherwise") \
  X(inbound_connections, 4096, "connections", "connections accepted from peers on one endpoint, attempts queued included; a new client past it is refused with CONNECTION_REFUSED") \
  X(connections_per_peer, 32, "connections", "connections of one PeerId on one endpoint; an inbound one past it is closed") \
  X(close_reason_bytes, 1024, "bytes", "longest close reason sent; a longer one is cut at a UTF-8 boundary")   \
  X(keep_alive_floor_ms, 1000, "ms", "shortest keep-alive interval, however short an idle timeout the peer advertises") \
  /* CPU */                                                                                                   \
  X(idle_spin_us, 100, "us", "longest a worker out of work, or a host waiting in next_event, polls before it sleeps") \
  /* end */
// clang-format on

namespace nq::limits {

// Each row becomes one typed constant, and its unit and meaning are dropped: the stream_send_queue
// row yields `inline constexpr std::uint64_t stream_send_queue = 256;`. The inline keyword lets
// every source file that includes this header share one definition. The type is 64-bit for all
// rows, so a user that stores one in a narrower field, such as the 32-bit
// max_concurrent_bidi_streams in QuicConfig, relies on the value fitting: 256 does, while one past
// 4294967295 would lose its high bits.
#define NQ_LIMIT_CONSTANT(name, value, unit, meaning) inline constexpr std::uint64_t name = value;
// The expansion needs no semicolon here, since the macro ends every row with its own. Two rows
// with the same name would redefine a constant and fail to compile. Some constants feed others:
// the flow-control maxima in quic_config.cpp come from the two receive windows, but its 16 MiB and
// 8 MiB starting windows are separate, so lowering a row below those means changing them too.
NQ_LIMITS(NQ_LIMIT_CONSTANT)
#undef NQ_LIMIT_CONSTANT

struct Entry {
  // Views a string literal, which lives as long as the program, so an Entry can be copied freely.
  std::string_view name;
  // Counted in the row's own unit, with no common scale: retry_token_lifetime_ms holds 10000
  // milliseconds, idle_spin_us 100 microseconds.
  std::uint64_t value;
  std::string_view unit;
  std::string_view meaning;
};

// The fields are filled by position, so the order must match Entry; swapping unit and meaning
// would still compile, both being strings. `#name` turns the identifier itself into text, which
// keeps the listed name equal to the constant's. The comma at the end separates rows and is
// allowed after the last one.
#define NQ_LIMIT_ENTRY(name, value, unit, meaning) Entry{#name, value, unit, meaning},
// Built from the same rows as the constants, so the two cannot drift apart; the array's length and
// order follow the list.
inline constexpr Entry kTable[] = {NQ_LIMITS(NQ_LIMIT_ENTRY)};
#undef NQ_LIMIT_ENTRY

}  // namespace nq::limits
