/*
 * Builds connection IDs from given or random bytes and hashes them under a key each
 * default-constructed hasher draws for itself, so hash values from separately made hashers do not
 * compare.
 */
#include "transport/connection_id.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <stdexcept>

namespace nq::transport {

ConnectionId::ConnectionId(std::span<const std::uint8_t> bytes) noexcept
    : length_(std::min(bytes.size(), kMaxLength)) {
  // Input past 20 bytes is cut off; with shorter input the rest of bytes_ stays zero.
  std::memcpy(bytes_.data(), bytes.data(), length_);
}

ConnectionId ConnectionId::random() {
  std::array<std::uint8_t, kOwnLength> bytes{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size()) != 0)
    throw std::runtime_error("random source failed");
  return ConnectionId(bytes);
}

ConnectionIdHash::ConnectionIdHash() {
  if (gnutls_rnd(GNUTLS_RND_NONCE, key_.data(), sizeof key_) != 0) throw std::runtime_error("random source failed");
}

// A few rounds of multiply-xorshift over the key-mixed words: cheap, and without the key an attacker
// cannot aim IDs at one bucket.
std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
  std::uint64_t h = key_[0] ^ id.size();
  const std::uint8_t* p = id.data();
  // Reads 8, 8 and 4 bytes whatever the ID's length. The size mixed into h tells apart IDs that
  // differ only in trailing zeros.
  for (std::size_t i = 0; i < ConnectionId::kMaxLength; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, std::min<std::size_t>(8, ConnectionId::kMaxLength - i));
    h ^= word + key_[1];
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace nq::transport
