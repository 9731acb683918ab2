// Choosing among ready branches in a poll-style wait: either by fixed priority or from a
// random start, so that a branch that is always ready cannot starve the others.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <random>

namespace nq::async {

// The lowest ready index.
template <std::size_t N>
std::optional<std::size_t> first_ready(const std::array<bool, N>& ready) {
  for (std::size_t i = 0; i < N; ++i)
    if (ready[i]) return i;
  return std::nullopt;
}

// The first ready index when examining from a uniformly random start, wrapping around.
template <std::size_t N, class Rng>
std::optional<std::size_t> first_ready_fair(const std::array<bool, N>& ready, Rng& rng) {
  if constexpr (N == 0) {
    return std::nullopt;
  } else {
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, N - 1)(rng);
    for (std::size_t step = 0; step < N; ++step) {
      const std::size_t i = (start + step) % N;
      if (ready[i]) return i;
    }
    return std::nullopt;
  }
}

}  // namespace nq::async
