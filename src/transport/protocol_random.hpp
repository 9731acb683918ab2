// Where ngtcp2's random choices come from when whoever opens an endpoint supplies them: a seeded
// source makes a simulated network replay packet for packet (its congestion controller picks its
// probing cycle at random). Without one, the system's generator serves, as in the library's own
// endpoints. Keys, connection IDs and tokens always come from the system's generator.
#pragma once

#include <cstdint>
#include <span>

namespace nq::transport {

class ProtocolRandom {
 public:
  virtual ~ProtocolRandom() = default;
  virtual void fill(std::span<std::uint8_t> out) noexcept = 0;
};

}  // namespace nq::transport
