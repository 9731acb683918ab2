// Every exported function runs inside one of these: nothing but a status crosses the C boundary.
#pragma once

#include <cstdint>

namespace nq {

inline constexpr std::int32_t kStatusInternal = -1000;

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
