/*
 * norvane-quic: authenticated peer-to-peer transport over QUIC, through a plain C interface.
 *
 * Peers prove who they are with raw Ed25519 public keys in TLS 1.3; a peer is named by its
 * PeerId, the SHA-256 digest of its 44-byte SubjectPublicKeyInfo encoding.
 *
 * Threads: any host thread may call any function at any time. Only norvane_quic_next_event
 * (up to its timeout) and norvane_quic_runtime_close block the caller; every other call returns
 * without waiting for the network, and results that arrive later are delivered as events.
 * The library never calls into the host.
 *
 * Buffers: the host owns every pointer it passes; the library copies what it needs before the
 * call returns and keeps no host pointer. Texts are NUL-terminated UTF-8.
 *
 * Statuses: 0 success, negative failure (see NORVANE_QUIC_STATUSES). Where a function says so,
 * a failure also records a message that norvane_quic_last_error copies out.
 *
 * Limits (limits:begin): every bound a peer or a host can push on. The README's Limits section
 * says what happens at each.
 *   pending_data_events      4096 events
 *   pending_lifecycle_events 65536 events
 *   connection_data_events   1024 events
 *   stream_send_queue        256 writes
 *   stream_read_chunk        65536 bytes
 *   datagram_send_bytes      1048576 bytes
 *   peer_bidi_streams        256 streams
 *   peer_uni_streams         256 streams
 *   peer_uni_streams_per_connection  65536 streams
 *   connection_receive_window  67108864 bytes
 *   stream_receive_window    33554432 bytes
 *   datagram_receive_bytes   65536 bytes
 *   attempt_datagrams        16 datagrams
 *   handshakes_before_retry  64 handshakes
 *   handshakes_in_flight     256 handshakes
 *   handshakes_before_address_share  192 handshakes
 *   handshakes_per_address   16 handshakes
 *   retry_token_lifetime_ms  10000 ms
 *   connection_inbox_bytes   4194304 bytes
 *   endpoint_receive_batches 2 batches
 *   inbound_connections      4096 connections
 *   connections_per_peer     32 connections
 *   close_reason_bytes       1024 bytes
 *   keep_alive_floor_ms      1000 ms
 *   idle_spin_us             100 us
 * (limits:end)
 */
#ifndef NORVANE_QUIC_H
#define NORVANE_QUIC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NORVANE_QUIC_VERSION_MAJOR 0
#define NORVANE_QUIC_VERSION_MINOR 1
#define NORVANE_QUIC_VERSION_PATCH 0
#define NORVANE_QUIC_VERSION_STRING "0.1.0"

#if defined(NQ_BUILDING_LIBRARY)
#define NORVANE_QUIC_API __attribute__((visibility("default")))
#else
#define NORVANE_QUIC_API
#endif

/* Status values. NORVANE_QUIC_STATUSES(X) lists every status as X(NAME, value, meaning); the
 * constants NORVANE_QUIC_<NAME> are made from it, and so are the C++ header's, the tool's and
 * the Python package's tables. */
#define NORVANE_QUIC_STATUSES(X)                                                                          \
  X(OK, 0, "success")                                                                                     \
  X(EVENT_DELIVERED, 1, "norvane_quic_next_event: an event was delivered")                              \
  X(BUFFER_TOO_SMALL, 2, "norvane_quic_next_event: the front payload is larger than the buffer")       \
  X(ERR_INVALID_ARGUMENT, -1, "bad argument, unknown or unusable object, or closing runtime")           \
  X(ERR_INVALID_VALUE, -2, "unparsable text, rejected option, seed or policy")                          \
  X(ERR_QUEUE_FULL, -3, "norvane_quic_stream_send: 256 writes already queued on the stream")            \
  X(ERR_INTERNAL, -1000, "internal fault")                                                              \
  X(ERR_BIND, -1001, "norvane_quic_endpoint_open: binding or configuring failed")                       \
  X(ERR_LOCAL_ADDR, -1002, "norvane_quic_endpoint_open: the bound address is unreadable")               \
  X(ERR_DATAGRAMS_UNAVAILABLE, -1003, "norvane_quic_connection_max_datagram_size: datagrams unavailable") \
  X(ERR_DATAGRAM_SEND, -1004, "norvane_quic_connection_send_datagram: unusable datagrams or lost connection")

#define NORVANE_QUIC_STATUS_ENUMERATOR_(name, value, meaning) NORVANE_QUIC_##name = (value),
enum NorvaneQuicStatus { NORVANE_QUIC_STATUSES(NORVANE_QUIC_STATUS_ENUMERATOR_) };
#undef NORVANE_QUIC_STATUS_ENUMERATOR_

/* Event kinds (NorvaneQuicEvent.kind). */
#define NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED 1u
#define NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED 2u
#define NORVANE_QUIC_EVENT_CONNECTION_CLOSED 3u
#define NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED 4u
#define NORVANE_QUIC_EVENT_STREAM_OPENED 5u
#define NORVANE_QUIC_EVENT_STREAM_DATA 6u
#define NORVANE_QUIC_EVENT_STREAM_CLOSED 7u
#define NORVANE_QUIC_EVENT_ENDPOINT_CLOSED 8u

/* Event flags (NorvaneQuicEvent.flags). */
#define NORVANE_QUIC_FLAG_FIN 1u            /* StreamData: the peer finished the stream */
#define NORVANE_QUIC_FLAG_UNIDIRECTIONAL 2u /* StreamOpened: the peer sends, the host only reads */

/* Trust modes of norvane_quic_endpoint_open. */
#define NORVANE_QUIC_TRUST_ALLOW_LIST 0u
#define NORVANE_QUIC_TRUST_ANY_ED25519 1u

#define NORVANE_QUIC_SEED_LEN 32
#define NORVANE_QUIC_PEER_ID_LEN 32
#define NORVANE_QUIC_SPKI_LEN 44
#define NORVANE_QUIC_DEFAULT_ALPN "norvane-quic-v1"
/* Largest close code: QUIC variable-length integers end at 2^62 - 1; larger codes are clamped. */
#define NORVANE_QUIC_MAX_CLOSE_CODE UINT64_C(4611686018427387903)
/* The longest close reason sent to a peer, in bytes; a longer one is cut at a UTF-8 character
 * boundary on the wire (the closing host's own ConnectionClosed keeps the whole reason). */
#define NORVANE_QUIC_MAX_CLOSE_REASON_LEN 1024

/* Opaque runtime handle. */
typedef struct NorvaneQuicRuntime NorvaneQuicRuntime;

/* One event, 80 bytes, filled by norvane_quic_next_event. Integers in host byte order. */
typedef struct NorvaneQuicEvent {
  uint32_t kind;          /* NORVANE_QUIC_EVENT_* (never 0) */
  uint32_t flags;         /* NORVANE_QUIC_FLAG_* */
  uint64_t endpoint_id;
  uint64_t connection_id; /* 0 for EndpointClosed */
  uint64_t stream_id;     /* 0 when the event is not about a stream */
  uint64_t code;          /* ConnectionClosed: close code; StreamClosed: end code; else 0 */
  uint32_t payload_len;   /* bytes written to the caller's payload buffer */
  uint32_t reserved;      /* always 0 */
  uint8_t peer_id[32];    /* ConnectionAccepted/Established, and ConnectionClosed when known */
} NorvaneQuicEvent;

/* --- Runtime --------------------------------------------------------------------------- */

/* Opens a runtime with its two worker threads. *out_runtime is set to NULL first and receives
 * the handle on success. Returns 0, -1 (out_runtime NULL) or -1000 (cannot start). */
NORVANE_QUIC_API int32_t norvane_quic_runtime_open(NorvaneQuicRuntime** out_runtime);

/* Closes a runtime: refuses new calls, wakes pollers, waits for calls in progress, closes every
 * endpoint (nothing of that teardown is delivered) and stops the workers within 5 seconds.
 * NULL does nothing. The handle must not be used afterwards; call once per handle. */
NORVANE_QUIC_API void norvane_quic_runtime_close(NorvaneQuicRuntime* runtime);

/* --- Errors ---------------------------------------------------------------------------- */

/* Copies the runtime's last recorded error message into buffer (at most buffer_len - 1 bytes,
 * then a zero byte; truncation counts bytes). Returns the number of bytes copied, -1 (runtime
 * NULL or closing, buffer NULL, buffer_len < 1) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_last_error(NorvaneQuicRuntime* runtime, char* buffer, int32_t buffer_len);

/* --- Events ---------------------------------------------------------------------------- */

/* Takes the next event. timeout_ms > 0 waits at most that long, 0 does not wait, < 0 waits
 * without limit. The payload is copied into payload_buffer (no terminator added).
 * *out_payload_len (optional) is set to 0, then to the front event's payload length.
 * Returns 1 (delivered), 0 (no event, or the runtime began closing), 2 (the front payload is
 * longer than payload_capacity: nothing taken, call again with a buffer of *out_payload_len
 * bytes), -1 (runtime NULL/closing, out_event NULL, payload_capacity < 0, or a positive
 * capacity with a NULL buffer) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_next_event(NorvaneQuicRuntime* runtime, int32_t timeout_ms,
                                                 NorvaneQuicEvent* out_event, uint8_t* payload_buffer,
                                                 int32_t payload_capacity, uint32_t* out_payload_len);

/* --- Identity (no runtime needed) ------------------------------------------------------ */

/* Fills out_seed (32 bytes) from the system's random source. Returns 0, -1 (NULL) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_generate_seed(uint8_t* out_seed);

/* Computes the PeerId (32 bytes) of a 32-byte seed and, when out_spki is not NULL, the 44-byte
 * public-key encoding. The seed is read once and not kept. Returns 0, -1 (seed or out_peer_id
 * NULL), -2 (seed rejected) or -1000; nothing is written on failure. */
NORVANE_QUIC_API int32_t norvane_quic_peer_id_from_seed(const uint8_t* seed, uint8_t* out_peer_id, uint8_t* out_spki);


/* --- Endpoints ------------------------------------------------------------------------- */

/* Opens an endpoint: one UDP socket with the identity of `seed` (32 bytes, copied).
 * bind_addr: numeric "ip:port" or "[ipv6]:port", trimmed; NULL, empty or blank means "0.0.0.0:0".
 * accept_inbound: also accept connections (otherwise outbound only).
 * trust_mode: NORVANE_QUIC_TRUST_ALLOW_LIST (peers in allowed_peers, allowed_peer_count entries of
 *   32 bytes, read during the call; editable later) or NORVANE_QUIC_TRUST_ANY_ED25519.
 * *out_endpoint_id receives the identifier; *out_port (optional) the bound UDP port.
 * alpn: the one ALPN protocol, trimmed; NULL or blank means "norvane-quic-v1". More than 255 bytes
 *   is -2; the TLS stack carries at most 31.
 * Returns 0, -1 (bad pointer or count, closing runtime), -2 (bad text, seed or trust mode; message),
 * -1001 (binding or configuring failed, e.g. an ALPN longer than the 31 bytes the TLS stack
 * carries; message), -1002 (local address unreadable; message) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_endpoint_open(NorvaneQuicRuntime* runtime, const char* bind_addr,
                                                    const uint8_t* seed, bool accept_inbound, uint32_t trust_mode,
                                                    const uint8_t* allowed_peers, int32_t allowed_peer_count,
                                                    uint64_t* out_endpoint_id, uint16_t* out_port,
                                                    const char* alpn);

/* Closes an endpoint and every connection on it (each reported ConnectionClosed with code 0 and
 * reason "endpoint closed"), then reports EndpointClosed. Its port is free by then: the peers get
 * the close once, and later packets to the port are not answered. Unknown or closed identifiers:
 * no effect. */
NORVANE_QUIC_API void norvane_quic_endpoint_close(NorvaneQuicRuntime* runtime, uint64_t endpoint_id);

/* Adds (allowed != 0) or removes a 32-byte PeerId on an allow-list endpoint; the change applies
 * to the next handshake in both directions. Established connections are not affected.
 * Returns 0, -1 (unknown endpoint, NULL peer_id, closing runtime), -2 (the endpoint does not use
 * an allow-list; message) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_endpoint_set_peer_allowed(NorvaneQuicRuntime* runtime, uint64_t endpoint_id,
                                                                const uint8_t* peer_id, int32_t allowed);

/* --- Connections ----------------------------------------------------------------------- */

/* Starts a connection from an endpoint to remote_addr (numeric, trimmed). server_name (optional)
 * is the TLS server name. expected_peer_id (optional, 32 bytes): admit only that peer, whatever
 * the endpoint's trust policy. *out_connection_id receives the identifier at once; the outcome
 * arrives as ConnectionEstablished, or ConnectionClosed with code 1 and the error as reason.
 * Returns 0, -1 (bad pointer, unknown or closed endpoint), -2 (text not UTF-8 or unparsable
 * address; message for the address) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_connection_open(NorvaneQuicRuntime* runtime, uint64_t endpoint_id,
                                                      const char* remote_addr, const char* server_name,
                                                      const uint8_t* expected_peer_id, uint64_t* out_connection_id);

/* Closes a connection with an application code (clamped to NORVANE_QUIC_MAX_CLOSE_CODE) and a
 * reason (used unchanged; NULL or invalid UTF-8 means "closed"; the peer receives at most
 * NORVANE_QUIC_MAX_CLOSE_REASON_LEN bytes of it). Its open streams are reported
 * StreamClosed, then the connection ConnectionClosed, exactly once. Unknown ids: no effect. */
NORVANE_QUIC_API void norvane_quic_connection_close(NorvaneQuicRuntime* runtime, uint64_t connection_id,
                                                    uint64_t error_code, const char* reason);

/* --- Datagrams (RFC 9221) -------------------------------------------------------------- */

/* Hands one datagram (data_len bytes, copied; 0 sends an empty one) to the connection; delivery is
 * not guaranteed. Returns 0, -1 (bad argument, unknown or not yet established connection), -2
 * (larger than the current limit; message), -1004 (datagrams unusable or connection lost;
 * message) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_connection_send_datagram(NorvaneQuicRuntime* runtime, uint64_t connection_id,
                                                               const uint8_t* data, int32_t data_len);

/* Stores the current largest datagram payload in *out_max_datagram_size (0 first). It can grow as
 * the path is probed. Returns 0, -1, -1003 (datagrams unavailable; message) or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_connection_max_datagram_size(NorvaneQuicRuntime* runtime,
                                                                   uint64_t connection_id,
                                                                   int32_t* out_max_datagram_size);

/* --- Streams --------------------------------------------------------------------------- */

/* Opens a stream on an established connection: bidirectional (nonzero) or unidirectional (this
 * side sends only). *stream_id_out receives the identifier at once; writes may be queued before
 * the transport stream exists. A failed open is reported as StreamClosed with code 1.
 * Returns 0, -1 or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_stream_open(NorvaneQuicRuntime* runtime, uint64_t connection_id,
                                                  int32_t bidirectional, uint64_t* stream_id_out);

/* Queues one write of data_len bytes (copied before the call returns); fin != 0 ends the outgoing
 * side after it. Never waits. Returns 0, -3 (256 writes already queued: retry later), -1 (bad
 * argument, unknown or closed stream; for a closed or peer-opened unidirectional stream with the
 * message "cannot send on closed or inbound unidirectional stream") or -1000. */
NORVANE_QUIC_API int32_t norvane_quic_stream_send(NorvaneQuicRuntime* runtime, uint64_t stream_id,
                                                  const uint8_t* data, int32_t data_len, int32_t fin);

/* Closes a stream. error_code 0: graceful (queued writes are sent, then the outgoing side is
 * finished; StreamClosed follows later). Nonzero: abort with that code (clamped), StreamClosed
 * is queued before the call returns. Unknown ids: no effect. */
NORVANE_QUIC_API void norvane_quic_stream_close(NorvaneQuicRuntime* runtime, uint64_t stream_id, uint64_t error_code);

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_QUIC_H */
