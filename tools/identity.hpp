// A local identity: the secret seed, wiped when released, with its PeerId and public key.
#pragma once

#include <array>
#include <cstdint>

#include "hex.hpp"
#include "norvane_quic.h"

namespace nqtool {

using Seed = std::array<std::uint8_t, NORVANE_QUIC_SEED_LEN>;
using Spki = std::array<std::uint8_t, NORVANE_QUIC_SPKI_LEN>;

class Identity {
 public:
  static Identity generate();
  static Identity from_seed(const Seed& seed);  // throws when the library rejects the seed

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&&) = delete;
  ~Identity();

  const Seed& seed() const { return seed_; }
  const PeerId& peer_id() const { return peer_id_; }
  const Spki& spki() const { return spki_; }

 private:
  Identity() = default;

  Seed seed_{};
  PeerId peer_id_{};
  Spki spki_{};
};

// Overwrites secret bytes in a way the compiler may not drop as a dead store.
void wipe(std::uint8_t* bytes, std::size_t len);

}  // namespace nqtool
