// Every exported function runs inside one of these: nothing but a status crosses the C boundary.
#pragma once

#include <cstdint>

#include "norvane_quic.h"

namespace nq {

inline constexpr std::int32_t kStatusInternal = NORVANE_QUIC_ERR_INTERNAL;

template <class Body>
std::int32_t status_barrier(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return kStatusInternal;
  }
}

template <class Body>
void silent_barrier(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace nq
