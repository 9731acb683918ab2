// Which of two loops runs an endpoint's receive loop: its own, or its neighbour. The reader counts
// the bytes it delivers to connections of each loop and, once a window is over, the bytes those
// connections sent. A loop is busy when its connections moved kBusyBytes in the window (some
// 100 MB/s: a bulk flow's data at the receiver, or at the sender); reading moves to the neighbour
// while the own loop is busy and the neighbour has traffic of its own but is not busy, so that
// the quiet connections' packets are read and processed by their own loop at once rather than
// after the busy loop's turn and a hand-off. Otherwise the own loop reads, as with one connection,
// or with a bulk flow on each loop. The choice changes only at the end of a window, which bounds
// the moves to one per window. Pure logic; not thread-safe (the reading side alone uses it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::transport {

class ReaderSide {
 public:
  using Timestamp = std::uint64_t;  // nanoseconds
  enum class Side : std::size_t { Own = 0, Neighbour = 1 };

  static constexpr Timestamp kWindow = 10'000'000;
  static constexpr std::size_t kBusyBytes = std::size_t{1} << 20;

  // Bytes moved for connections of `loop`'s side in the current window.
  void count(Side loop, std::size_t bytes) noexcept { bytes_[static_cast<std::size_t>(loop)] += bytes; }
  bool window_over(Timestamp now) const noexcept { return now >= start_ + kWindow; }
  // Ends the window at `now` (once window_over): the side that should read during the next one.
  Side end_window(Timestamp now) noexcept;

 private:
  std::size_t bytes_[2] = {0, 0};
  Timestamp start_ = 0;
};

}  // namespace nq::transport
