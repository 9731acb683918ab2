/*
 * Reads and writes QUIC frames in plaintext payloads and TLS ClientHello messages. padding_start
 * and first_crypto walk a payload frame by frame with a cursor, and overwrite replaces the bytes
 * from a given position on. The put functions append frames with the values they are given,
 * without checking that these make sense to a receiver. ClientHello splits a message into a raw
 * head and a list of extensions, which can be edited and serialized again.
 */
#include "hostile/wire.hpp"

#include <algorithm>
#include <cstring>

namespace hostile {
namespace {

// Lengths are compared with the bytes left, not added to pos_, so a huge length cannot wrap
// around. A failed read leaves pos_ unchanged. peek() and take() check nothing themselves: the
// caller must have tested done() or the size.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  bool done() const { return pos_ >= bytes_.size(); }
  bool varint(std::uint64_t& value) {
    if (done()) return false;
    // The top two bits of the first byte select 1, 2, 4 or 8 bytes; the other six begin the value.
    // For 0x40 0x64 the length is 2 and the value is (0 << 8) | 0x64 = 100.
    const std::size_t length = std::size_t{1} << (bytes_[pos_] >> 6);
    if (length > bytes_.size() - pos_) return false;
    value = bytes_[pos_] & 0x3f;
    for (std::size_t k = 1; k < length; ++k) value = (value << 8) | bytes_[pos_ + k];
    pos_ += length;
    return true;
  }
  bool skip(std::uint64_t length) {
    if (length > bytes_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(length);
    return true;
  }
  std::uint8_t peek() const { return bytes_[pos_]; }
  bool uint(std::size_t width, std::uint64_t& value) {
    if (width > bytes_.size() - pos_) return false;
    value = 0;
    for (std::size_t k = 0; k < width; ++k) value = (value << 8) | bytes_[pos_ + k];
    pos_ += width;
    return true;
  }
  std::span<const std::uint8_t> take(std::size_t length) {
    auto piece = bytes_.subspan(pos_, length);
    pos_ += length;
    return piece;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads one frame of the kinds handshake packets carry; false at anything else.
bool skip_frame(Cursor& c, std::optional<CryptoPiece>* crypto, std::span<const std::uint8_t> payload) {
  // `payload` must be the span the cursor was built on, since cursor positions index into it.
  std::uint64_t type = 0, a = 0, b = 0, n = 0;
  if (!c.varint(type)) return false;
  switch (type) {
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:  // ACK
    case 0x03:
      // Largest acknowledged, delay, range count and first range; `n` then counts gap and length
      // pairs. A false count cannot keep the loop running, because each pass consumes at least two
      // bytes or fails.
      if (!c.varint(a) || !c.varint(b) || !c.varint(n) || !c.varint(a)) return false;
      for (std::uint64_t r = 0; r < n; ++r)
        if (!c.varint(a) || !c.varint(b)) return false;
      // Type 0x03 ends with three ECN counts.
      return type == 0x02 || (c.varint(a) && c.varint(a) && c.varint(a));
    case 0x06: {  // CRYPTO
      if (!c.varint(a) || !c.varint(b)) return false;
      const std::size_t at = c.pos();
      if (!c.skip(b)) return false;
      // Only the first CRYPTO frame is kept; later ones are stepped over.
      if (crypto != nullptr && !*crypto) *crypto = CryptoPiece{a, payload.subspan(at, static_cast<std::size_t>(b))};
      return true;
    }
    case 0x07:  // NEW_TOKEN
      return c.varint(a) && c.skip(a);
    case 0x18:  // NEW_CONNECTION_ID
      if (!c.varint(a) || !c.varint(b) || c.done()) return false;
      // The ID length is a single byte, and a 16-byte stateless reset token follows the ID, so an
      // 8-byte ID skips 24 bytes.
      return c.uint(1, n) && c.skip(n + 16);
    case 0x1c:  // CONNECTION_CLOSE
      return c.varint(a) && c.varint(b) && c.varint(n) && c.skip(n);
    default:
      return false;
  }
}

void put_uint(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t k = width; k-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

}  // namespace

// Picks the shortest encoding and sets the length bits on top: 100 becomes 0x4064. Values must
// stay below 2^62, since the 8-byte form overwrites the top two bits.
void put_varint(Bytes& out, std::uint64_t value) {
  if (value < 64) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 16384) {
    put_uint(out, value | 0x4000U, 2);
  } else if (value < (1ULL << 30)) {
    put_uint(out, value | 0x80000000U, 4);
  } else {
    put_uint(out, value | 0xc000000000000000ULL, 8);
  }
}

void put_ping(Bytes& out) { out.push_back(0x01); }

void put_stop_sending(Bytes& out, std::uint64_t stream, std::uint64_t code) {
  out.push_back(0x05);
  put_varint(out, stream);
  put_varint(out, code);
}

void put_reset_stream(Bytes& out, std::uint64_t stream, std::uint64_t code, std::uint64_t final_size) {
  out.push_back(0x04);
  put_varint(out, stream);
  put_varint(out, code);
  put_varint(out, final_size);
}

void put_stream(Bytes& out, std::uint64_t stream, std::uint64_t offset, std::span<const std::uint8_t> data,
                bool fin) {
  // The offset and length bits are set even for offset 0, so the type is 0x0e, or 0x0f with `fin`,
  // and another frame can follow the data.
  out.push_back(static_cast<std::uint8_t>(0x08 | 0x04 | 0x02 | (fin ? 0x01 : 0)));
  put_varint(out, stream);
  put_varint(out, offset);
  put_varint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void put_max_streams(Bytes& out, bool bidi, std::uint64_t count) {
  out.push_back(bidi ? 0x12 : 0x13);
  put_varint(out, count);
}

void put_crypto(Bytes& out, std::uint64_t offset, std::span<const std::uint8_t> data) {
  out.push_back(0x06);
  put_varint(out, offset);
  put_varint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void put_connection_close(Bytes& out, std::uint64_t code) {
  out.push_back(0x1c);
  put_varint(out, code);
  put_varint(out, 0);  // frame type
  put_varint(out, 0);  // reason length
}

std::optional<std::size_t> padding_start(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  while (!c.done()) {
    // A zero byte where a frame should start is PADDING, so 01 01 00 00 gives 2. A frame that
    // skip_frame cannot read gives nullopt, because the next boundary is then unknown.
    if (c.peek() == 0x00) return c.pos();
    if (!skip_frame(c, nullptr, payload)) return std::nullopt;
  }
  // No padding at all: the result is the end of the payload, where overwrite() has room for
  // nothing.
  return payload.size();
}

std::optional<CryptoPiece> first_crypto(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  std::optional<CryptoPiece> crypto;
  while (!c.done() && !crypto) {
    if (c.peek() == 0x00) break;
    if (!skip_frame(c, &crypto, payload)) break;
  }
  return crypto;
}

// Frames that do not fit are cut, and the rest of the payload is zeroed so that old bytes cannot
// be read as frames. With 10 bytes and `from` 4, 8 bytes of frames are cut to 6, while 2 bytes
// leave positions 6 to 9 as padding.
std::size_t overwrite(std::span<std::uint8_t> payload, std::size_t from, std::span<const std::uint8_t> frames) {
  if (from > payload.size()) return 0;
  const std::size_t n = std::min(frames.size(), payload.size() - from);
  if (n != 0) std::memcpy(payload.data() + from, frames.data(), n);
  std::fill(payload.begin() + static_cast<std::ptrdiff_t>(from + n), payload.end(), 0);
  return n;
}

std::optional<ClientHello> ClientHello::parse(std::span<const std::uint8_t> message) {
  Cursor c(message);
  std::uint64_t type = 0, length = 0, n = 0;
  // The two reads consume 4 bytes before the subtraction, so it cannot wrap. The declared length
  // must match the message exactly.
  if (!c.uint(1, type) || type != 1 || !c.uint(3, length) || length != message.size() - 4) return std::nullopt;
  const std::size_t start = c.pos();
  // legacy_version, random, legacy_session_id, cipher_suites, legacy_compression_methods
  if (!c.skip(2 + 32) || !c.uint(1, n) || !c.skip(n) || !c.uint(2, n) || !c.skip(n) || !c.uint(1, n) || !c.skip(n))
    return std::nullopt;
  ClientHello hello;
  // The fields before the extensions are kept as raw bytes, so serialize() repeats them unchanged.
  hello.head.assign(message.begin() + static_cast<std::ptrdiff_t>(start),
                    message.begin() + static_cast<std::ptrdiff_t>(c.pos()));
  std::uint64_t total = 0;
  if (!c.uint(2, total) || total != message.size() - c.pos()) return std::nullopt;
  while (!c.done()) {
    std::uint64_t ext = 0, size = 0;
    // The size test also guards take(), which does not check for itself.
    if (!c.uint(2, ext) || !c.uint(2, size) || size > message.size() - c.pos()) return std::nullopt;
    auto body = c.take(static_cast<std::size_t>(size));
    hello.extensions.push_back(Extension{static_cast<std::uint16_t>(ext), Bytes(body.begin(), body.end())});
  }
  return hello;
}

Bytes ClientHello::serialize() const {
  Bytes ext;
  for (const Extension& e : extensions) {
    put_uint(ext, e.type, 2);
    // Length fields keep only their low bits while the body goes out whole: a body of 65537 bytes
    // is declared as 1.
    put_uint(ext, e.body.size() & 0xffff, 2);
    ext.insert(ext.end(), e.body.begin(), e.body.end());
  }
  Bytes out;
  out.push_back(1);
  put_uint(out, (head.size() + 2 + ext.size()) & 0xffffff, 3);
  out.insert(out.end(), head.begin(), head.end());
  put_uint(out, ext.size() & 0xffff, 2);
  out.insert(out.end(), ext.begin(), ext.end());
  return out;
}

// Returns the first match, or null. The pointer refers to an element of `extensions`, so do not
// keep it across additions or removals.
Extension* ClientHello::find(std::uint16_t type) {
  for (Extension& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

// Drops duplicates of the type too, and changes nothing when there is none.
void ClientHello::remove(std::uint16_t type) {
  std::erase_if(extensions, [type](const Extension& e) { return e.type == type; });
}

}  // namespace hostile
