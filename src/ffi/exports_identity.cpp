// norvane_quic_generate_seed / norvane_quic_peer_id_from_seed: no runtime involved.
#include <cstring>
#include <span>

#include "ffi/fault_barrier.hpp"
#include "identity/rpk_identity.hpp"
#include "norvane_quic.h"

extern "C" NORVANE_QUIC_API int32_t norvane_quic_generate_seed(uint8_t* out_seed) {
  return nq::status_barrier([&]() -> int32_t {
    if (out_seed == nullptr) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto identity = nq::RpkIdentity::generate();
    if (!identity) return nq::kStatusInternal;
    const auto& seed = (*identity)->seed();
    std::memcpy(out_seed, seed.data(), seed.size());
    return NORVANE_QUIC_OK;
  });
}

extern "C" NORVANE_QUIC_API int32_t norvane_quic_peer_id_from_seed(const uint8_t* seed, uint8_t* out_peer_id,
                                                                   uint8_t* out_spki) {
  return nq::status_barrier([&]() -> int32_t {
    if (seed == nullptr || out_peer_id == nullptr) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto identity = nq::RpkIdentity::from_seed(std::span<const std::uint8_t, 32>(seed, 32));
    if (!identity) return NORVANE_QUIC_ERR_INVALID_VALUE;
    const auto& peer_id = (*identity)->peer_id().bytes();
    std::memcpy(out_peer_id, peer_id.data(), peer_id.size());
    if (out_spki != nullptr) {
      const auto& spki = (*identity)->spki_der();
      std::memcpy(out_spki, spki.data(), spki.size());
    }
    return NORVANE_QUIC_OK;
  });
}
