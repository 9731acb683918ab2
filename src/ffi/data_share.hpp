// One connection's part of the runtime's data-event bound: how many of its data events wait in the
// queue and how many of its producers wait for room. Both fields are guarded by the runtime's
// event-queue lock; the queued events share ownership, so the counts outlive the connection entry.
#pragma once

#include <cstdint>

namespace nq {

struct DataShare {
  std::uint64_t queued = 0;
  std::uint64_t waiting = 0;

  bool idle() const noexcept { return queued == 0 && waiting == 0; }
};

}  // namespace nq
