// The bytes an endpoint's connections sent from each of the two loops its receive loop may run
// on (its own, and its neighbour), since the receive loop last looked: with the bytes it delivered
// to them, that is how it tells a busy loop from a quiet one (see EndpointCore).
#pragma once

#include <atomic>
#include <cstddef>

namespace nq::transport {

struct LoopTraffic {
  std::atomic<std::size_t> sent[2] = {0, 0};
};

}  // namespace nq::transport
