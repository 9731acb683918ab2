// Handshakes in flight by client address, so that one address cannot take every handshake an
// endpoint admits: past limits::handshakes_before_address_share in flight, an address holding
// limits::handshakes_per_address of them gets no more.
//
// An address is what one client is assumed to control: an IPv4 address (an IPv4-mapped IPv6 one
// counts as its IPv4 address), or the /56 prefix of an IPv6 one, the block a provider commonly
// hands one subscriber; counting /64s would let one home with a /56 act as 256 addresses.
//
// Clients that proved their address with a Retry token and clients that did not are counted
// apart, each up to the bound. A sender of forged sources can fill the unproven count of someone
// else's address, but never its proven one, so the real owner still gets in through a Retry.
//
// The table holds an entry only while one of its handshakes is in flight: at most as many entries
// as the endpoint admits handshakes. Its mutex is a leaf lock (slots are released under other
// locks, e.g. the endpoint's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "transport/socket_address.hpp"

namespace nq::transport {

enum class AddressProof : std::uint8_t { Unproven, Proven };

// The part of a source address that names one client: the IPv4 address, or the IPv6 /56 prefix.
struct ClientAddress {
  static constexpr int kIpv6PrefixBits = 56;

  std::uint64_t bits = 0;
  bool v6 = false;

  static ClientAddress of(const SocketAddress& source) noexcept;
  friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

class AddressSlot;

class AddressHandshakes {
 public:
  AddressHandshakes();
  AddressHandshakes(const AddressHandshakes&) = delete;
  AddressHandshakes& operator=(const AddressHandshakes&) = delete;

  // Counts one more handshake of the client at `source`; when `bounded`, empty if its address
  // already has limits::handshakes_per_address of them with the same proof.
  static std::optional<AddressSlot> try_take(const std::shared_ptr<AddressHandshakes>& table,
                                             const SocketAddress& source, AddressProof proof, bool bounded);

 private:
  friend class AddressSlot;
  struct Key {
    ClientAddress address;
    AddressProof proof;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Attackers choose the keys, but the table never holds more than the endpoint's handshakes in
  // flight, so even keys that all collide cost a short scan.
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  void release(const Key& key) noexcept;

  std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> in_flight_;
};

// Counts one handshake of one address until it is released or destroyed. Move-only; an empty
// slot counts nothing.
class AddressSlot {
 public:
  AddressSlot() noexcept = default;
  AddressSlot(AddressSlot&& other) noexcept = default;
  AddressSlot& operator=(AddressSlot&& other) noexcept;
  ~AddressSlot() { release(); }

  void release() noexcept;

 private:
  friend class AddressHandshakes;
  AddressSlot(std::shared_ptr<AddressHandshakes> table, AddressHandshakes::Key key) noexcept
      : table_(std::move(table)), key_(key) {}

  std::shared_ptr<AddressHandshakes> table_;
  AddressHandshakes::Key key_{};
};

}  // namespace nq::transport
