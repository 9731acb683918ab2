// What the two sides of the TCP tunnel (expose and forward) say to each other, and the bounds the
// tunnel keeps to whatever the TCP ends and the peer do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nqtool {

// The first byte of every stream the forwarding side opens, removed by the exposing side. A QUIC
// stream becomes known to the peer only with its first byte: this one lets the exposing side
// connect to its target before the client writes, which services that speak first (SSH, SMTP)
// need. Any other first byte is refused with kCodeRefused.
inline constexpr std::uint8_t kStreamPreamble = 0x01;

// Stream end codes (norvane_quic_stream_close). 1 is the library's own (a failed stream).
inline constexpr std::uint64_t kCodeTcpReset = 2;           // this side's TCP connection was reset or dropped
inline constexpr std::uint64_t kCodeTargetUnreachable = 3;  // the exposing side could not connect to its target
inline constexpr std::uint64_t kCodeRefused = 4;            // too many TCP connections, or not a tunnel stream
inline constexpr std::uint64_t kCodeStalled = 5;            // its TCP receiver took nothing for kStallLimit
inline constexpr std::uint64_t kCodeStopped = 6;            // the process on this side is stopping

// What a stream end code means, for the log.
inline std::string describe_end_code(std::uint64_t code) {
  switch (code) {
    case kCodeTcpReset:
      return "its TCP connection was reset";
    case kCodeTargetUnreachable:
      return "it could not connect to its target";
    case kCodeRefused:
      return "it refused the stream";
    case kCodeStalled:
      return "its TCP receiver stopped reading";
    case kCodeStopped:
      return "it stopped";
    default:
      return "code " + std::to_string(code);
  }
}

// TCP connections carried at once by one expose or forward process (each holds a descriptor);
// the forwarding side leaves further ones in the listen backlog, the exposing side refuses
// further streams with kCodeRefused.
inline constexpr std::size_t kMaxTcpConnections = 512;

// Bytes that arrived from the peer and wait for slow TCP receivers, all connections together.
// Past it no event is taken until they drain; the library's queue then fills and QUIC flow
// control holds the sender back. The library cannot pause one stream, so this holds up every
// stream of the process, and also the news of a stream's end that waits behind the data.
inline constexpr std::size_t kMaxBufferedBytes = 16 * 1024 * 1024;

// When nothing drained below kMaxBufferedBytes for this long, the connections holding the most
// are reset with kCodeStalled until it does: a receiver that stopped reading must not hold up
// the others, nor its own reset, forever.
inline constexpr auto kStallLimit = std::chrono::seconds(10);

// The largest read from a TCP socket: one stream write.
inline constexpr std::size_t kTcpReadChunk = 65536;

}  // namespace nqtool
