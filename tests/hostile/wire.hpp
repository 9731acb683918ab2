// Bytes on the wire for a hostile peer: QUIC frames to put into packets, where the padding of a
// payload starts, and a TLS hello whose extensions can be dropped or rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

void put_varint(Bytes& out, std::uint64_t value);

// Frames (RFC 9000 section 19), appended to `out`.
void put_ping(Bytes& out);
void put_stop_sending(Bytes& out, std::uint64_t stream, std::uint64_t code);
void put_reset_stream(Bytes& out, std::uint64_t stream, std::uint64_t code, std::uint64_t final_size);
void put_stream(Bytes& out, std::uint64_t stream, std::uint64_t offset, std::span<const std::uint8_t> data, bool fin);
void put_max_streams(Bytes& out, bool bidi, std::uint64_t count);
void put_crypto(Bytes& out, std::uint64_t offset, std::span<const std::uint8_t> data);
void put_connection_close(Bytes& out, std::uint64_t code);

// Where the trailing PADDING of a payload begins, for the frames ngtcp2 writes into Initial and
// Handshake packets (ACK, CRYPTO, PING, PADDING); the payload's size when it has none. Absent when
// a frame cannot be read.
std::optional<std::size_t> padding_start(std::span<const std::uint8_t> payload);

// The first CRYPTO frame of a payload: its offset and data.
struct CryptoPiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};
std::optional<CryptoPiece> first_crypto(std::span<const std::uint8_t> payload);

// Copies `frames` over the payload from `from` on, cut to what fits; the rest becomes PADDING.
// Returns how many bytes of `frames` went in.
std::size_t overwrite(std::span<std::uint8_t> payload, std::size_t from, std::span<const std::uint8_t> frames);

struct Extension {
  std::uint16_t type = 0;
  Bytes body;
};

// A ClientHello (RFC 8446 section 4.1.2) taken apart: what precedes the extensions, and the
// extensions in order. The handshake header is not kept; serialize() writes a fresh one.
struct ClientHello {
  Bytes head;
  std::vector<Extension> extensions;

  static std::optional<ClientHello> parse(std::span<const std::uint8_t> message);
  Bytes serialize() const;
  Extension* find(std::uint16_t type);
  void remove(std::uint16_t type);
};

inline constexpr std::uint16_t kTransportParametersExtension = 0x39;

}  // namespace hostile
