/*
 * Derives an identity from a seed and overwrites each copy of the seed held here when it is no
 * longer needed.
 */
#include "identity.hpp"

#include "cli_error.hpp"

namespace nqtool {

void wipe(std::uint8_t* bytes, std::size_t len) {
  volatile std::uint8_t* p = bytes;
  for (std::size_t i = 0; i < len; ++i) p[i] = 0;
}

Identity Identity::generate() {
  Seed seed{};
  if (norvane_quic_generate_seed(seed.data()) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "cannot read the system's random source");
  Identity identity = from_seed(seed);
  // The identity has its own copy by now, so the local one is cleared.
  wipe(seed.data(), seed.size());
  return identity;
}

Identity Identity::from_seed(const Seed& seed) {
  Identity identity;
  if (norvane_quic_peer_id_from_seed(seed.data(), identity.peer_id_.data(), identity.spki_.data()) != NORVANE_QUIC_OK)
    throw CliError(kExitSeedFile, "the seed was rejected as an Ed25519 key");
  identity.seed_ = seed;
  return identity;
}

// Moving an array copies it, so the source's seed must be wiped explicitly to leave a single copy.
Identity::Identity(Identity&& other) noexcept : seed_(other.seed_), peer_id_(other.peer_id_), spki_(other.spki_) {
  wipe(other.seed_.data(), other.seed_.size());
}

Identity::~Identity() { wipe(seed_.data(), seed_.size()); }

}  // namespace nqtool
