/*
 * Counts handshakes per client address and proof. try_take reduces the source to a key, raises its
 * count under the mutex and returns a slot; releasing or destroying that slot lowers the count
 * again. The slot shares ownership of the table, so the table outlives its slots.
 */
#include "transport/address_handshakes.hpp"

#include <cstring>

#include "config/limits.hpp"

namespace nq::transport {
namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t count) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

ClientAddress ClientAddress::of(const SocketAddress& source) noexcept {
  ClientAddress address;
  if (source.is_v4()) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.storage);
    address.bits = big_endian(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr), 4);
  } else if (source.is_v6()) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.storage);
    const std::uint8_t* bytes = v6.sin6_addr.s6_addr;
    if (std::memcmp(bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
      address.bits = big_endian(bytes + 12, 4);
    } else {
      address.v6 = true;
      // Keeps the top 56 of 64 bits: 2001:db8:1234:5678:: becomes 0x20010db8123456.
      address.bits = big_endian(bytes, 8) >> (64 - kIpv6PrefixBits);
    }
  }
  return address;
}

std::size_t AddressHandshakes::KeyHash::operator()(const Key& key) const noexcept {
  // The finalizer of SplitMix64: every bit of the address moves the bucket.
  std::uint64_t x = key.address.bits ^ (std::uint64_t{key.address.v6} << 63) ^
                    (static_cast<std::uint64_t>(key.proof) << 62);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

AddressHandshakes::AddressHandshakes() { in_flight_.reserve(limits::handshakes_in_flight); }

std::optional<AddressSlot> AddressHandshakes::try_take(const std::shared_ptr<AddressHandshakes>& table,
                                                      const SocketAddress& source, AddressProof proof,
                                                      bool bounded) {
  const Key key{ClientAddress::of(source), proof};
  {
    std::lock_guard lock(table->mutex_);
    // A new key starts at zero. Unbounded calls still count and may pass the limit, hence the >=
    // below.
    std::size_t& count = table->in_flight_[key];
    if (bounded && count >= limits::handshakes_per_address) return std::nullopt;
    ++count;
  }
  return AddressSlot(table, key);
}

void AddressHandshakes::release(const Key& key) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = in_flight_.find(key);
  if (it == in_flight_.end()) return;
  // Erasing at zero keeps idle addresses out of the table.
  if (--it->second == 0) in_flight_.erase(it);
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
  if (this != &other) {
    // Returns the handshake this slot already counts before taking over the other's.
    release();
    table_ = std::move(other.table_);
    key_ = other.key_;
  }
  return *this;
}

void AddressSlot::release() noexcept {
  // Moving from a slot empties table_, as does the reset below, so one handshake is never
  // subtracted twice.
  if (!table_) return;
  table_->release(key_);
  table_.reset();
}

}  // namespace nq::transport
