/*
 * Builds the table of impaired paths on the first call and hands out a reference to that same
 * read-only vector from then on. Each row pairs a Shape for Lab::apply with two transfer sizes, a
 * count per round and a time limit.
 */
#include "impaired_paths.hpp"

namespace nq::bench {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

}  // namespace

const std::vector<ImpairedPath>& impaired_paths() {
  using std::chrono::seconds;
  // The Shape values are positional: loss, handshake loss, delay, rate, then MTU, so a row with
  // four of them keeps the default MTU of 1500. The 2 Mbit/s row moves 2 MiB, which is 16.8 Mbit
  // or about 8.4 s at full rate.
  static const std::vector<ImpairedPath> paths = {
      {"loss_1pct", "1 % loss each way", Shape{1, 0, 0, 0}, 128 * kMiB, 32 * kMiB, 1, seconds(120)},
      {"loss_5pct", "5 % loss each way", Shape{5, 0, 0, 0}, 32 * kMiB, 8 * kMiB, 1, seconds(120)},
      {"loss_20pct", "20 % loss each way", Shape{20, 0, 0, 0}, 512 * kKiB, 128 * kKiB, 1, seconds(120)},
      {"delay_50ms", "50 ms one way (100 ms round trip)", Shape{0, 0, 50, 0}, 64 * kMiB, 16 * kMiB, 1, seconds(120)},
      {"delay_50ms_loss_2pct", "50 ms one way, 2 % loss each way", Shape{2, 0, 50, 0}, 4 * kMiB, 1 * kMiB, 1,
       seconds(180)},
      {"bottleneck_2mbit", "2 Mbit/s each way, 100 ms queue", Shape{0, 0, 0, 2000}, 2 * kMiB, 512 * kKiB, 1,
       seconds(120)},
      {"jumbo_9000", "an MTU of 9000 (jumbo frames)", Shape{0, 0, 0, 0, 9000}, 256 * kMiB, 64 * kMiB, 1,
       seconds(120)},
      {"handshake_loss_30pct", "30 % loss of handshake packets", Shape{0, 30, 0, 0}, 256 * kKiB, 256 * kKiB, 10,
       seconds(60)},
  };
  return paths;
}

}  // namespace nq::bench
