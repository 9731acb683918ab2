/*
 * Compares both byte counts of the closing window with kBusyBytes before clearing them, then names
 * the side that reads next.
 */
#include "transport/reader_side.hpp"

namespace nq::transport {

ReaderSide::Side ReaderSide::end_window(Timestamp now) noexcept {
  const bool own_busy = bytes_[0] >= kBusyBytes;
  const bool neighbour_busy = bytes_[1] >= kBusyBytes;
  const bool neighbour_active = bytes_[1] > 0;
  bytes_[0] = bytes_[1] = 0;
  start_ = now;
  return own_busy && neighbour_active && !neighbour_busy ? Side::Neighbour : Side::Own;
}

}  // namespace nq::transport
