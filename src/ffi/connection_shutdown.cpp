/*
 * Ends a connection exactly once and words the reason the host receives. A transport error is
 * first turned into a code and a text, with the peer's bytes made valid UTF-8; the shutdown then
 * closes the streams, raises the signals, closes the transport and queues the events. The `closed`
 * flag under the connection's stream lock picks the one caller that does this work, and holding
 * the lock throughout keeps the closing events in order.
 */
#include "ffi/connection_shutdown.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "ffi/connection_entry.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_entry.hpp"

namespace nq {

namespace {

// The table is indexed by the code itself, so its order matters: 0x0a gives PROTOCOL_VIOLATION.
// Codes 0x100 to 0x1ff show only their low byte, so 0x12a gives "Code::crypto(2a)", and 0x200
// gives "Code(200)".
std::string transport_code_name(std::uint64_t code) {
  static constexpr std::array<const char*, 0x11> kNames = {
      "NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR", "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR", "FRAME_ENCODING_ERROR", "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN", "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR", "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  char text[48];
  if (code < kNames.size()) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) {
    std::snprintf(text, sizeof text, "Code::crypto(%02x)", static_cast<unsigned>(code & 0xff));
  } else {
    std::snprintf(text, sizeof text, "Code(%llx)", static_cast<unsigned long long>(code));
  }
  return text;
}

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second-byte ranges reject overlong forms (after E0 and F0), surrogates (after
      // ED) and values above U+10FFFF (after F4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // No sequence starts with this byte: it is a stray continuation byte, C0, C1 or above F4.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence becomes one replacement character.
    std::size_t valid = 1;
    // For E2 82 41 this stops at 41 with `valid` at 2: one replacement is written, two bytes are
    // skipped, and 41 is then read afresh as "A".
    while (valid < length && i + valid < bytes.size()) {
      const unsigned char c = bytes[i + valid];
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++valid;
    }
    if (valid == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += kReplacement;
    }
    i += valid;
  }
  return out;
}

}  // namespace

// Only the two kinds that carry a close code keep it; the others report code 1 with a fixed text
// or the transport's description.
ShutdownDetails shutdown_details_from_transport_error(const transport::ConnectionError& error) {
  using Kind = transport::ConnectionError::Kind;
  switch (error.kind) {
    case Kind::ApplicationClosed:
      return {error.code, lossy_utf8(error.reason)};
    case Kind::ConnectionClosed:
      if (!error.reason.empty()) return {error.code, lossy_utf8(error.reason)};
      return {error.code, "connection closed (" + transport_code_name(error.code) + ")"};
    case Kind::VersionMismatch:
      return {1, "peer doesn't implement any supported version"};
    case Kind::TransportError:
      return {1, error.description};
    case Kind::Reset:
      return {1, "reset by peer"};
    case Kind::TimedOut:
      return {1, "timed out"};
    case Kind::LocallyClosed:
      return {1, "closed"};
    case Kind::CidsExhausted:
      return {1, "CIDs exhausted"};
  }
  return {1, "closed"};
}

// A concurrent second caller waits on the stream lock and returns only after the first has queued
// the closed event. Data pushes check `closed` under the same lock, so none is queued after that
// event.
void emit_connection_shutdown_internal(RuntimeInner& inner, ConnectionEntry& entry, std::uint64_t code,
                                       std::string_view reason, bool remove_from_endpoint) {
  const std::uint64_t wire_code = clamp_wire_code(code);
  {
    auto streams = entry.streams.lock();
    if (streams->closed) return;
    streams->closed = true;
    auto taken = std::move(streams->stream_set);
    streams->stream_set.clear();

    for (auto& [stream_id, stream] : taken) {
      registry_remove(inner.streams, stream_id);
      // A stream already closed elsewhere is only unregistered; it gets no second closed event.
      if (stream->closed.exchange(true, std::memory_order_acq_rel)) continue;
      // The code is stored before the signal is raised, so a task woken by the signal can already
      // read it.
      stream->close_code.store(wire_code, std::memory_order_release);
      stream->close_signal.set(true);
      stream->close_outbound();
      auto event = make_event(NORVANE_QUIC_EVENT_STREAM_CLOSED, stream->endpoint_id, stream->connection_id,
                              stream->stream_id);
      event.code = wire_code;
      push_lifecycle_event(inner, event, {});
    }
    taken.clear();

    registry_remove(inner.connections, entry.connection_id);
    entry.close_signal.set(true);
    {
      // The slot is empty if the handshake never completed; then there is no transport connection
      // to close here.
      auto transport = entry.transport.lock();
      if (!transport.damaged() && transport->has_value()) (*transport)->connection->close(wire_code, reason);
    }
    std::optional<PeerId> peer;
    {
      auto slot = entry.peer_id.lock();
      if (!slot.damaged()) peer = *slot;
    }
    auto event = make_event(NORVANE_QUIC_EVENT_CONNECTION_CLOSED, entry.endpoint_id, entry.connection_id);
    event.code = wire_code;
    // Without a known peer the field keeps the zeros that make_event put there.
    if (peer) std::memcpy(event.peer_id, peer->bytes().data(), peer->bytes().size());
    push_lifecycle_event(inner, event, Payload(reason.begin(), reason.end()));
  }
  // The stream lock is released before the lifecycle lock is taken. close_endpoint_entry takes
  // them in the opposite order, so nesting them here could deadlock; it also passes false, because
  // it already holds the lifecycle lock.
  if (remove_from_endpoint && entry.endpoint) {
    auto lifecycle = entry.endpoint->lifecycle.lock();
    lifecycle->connection_ids.erase(entry.connection_id);
  }
}

}  // namespace nq
