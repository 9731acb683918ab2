// The impaired paths the benchmark runs, each with a file size that takes seconds to move on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lab.hpp"

namespace nq::bench {

struct ImpairedPath {
  std::string name;
  std::string description;
  Shape shape;
  std::uint64_t bytes;        // per transfer
  std::uint64_t quick_bytes;  // with --quick
  // More than one: short transfers, where each one's handshake is what is measured; their
  // goodput is then the total over the total time (a mean), since a rare slow handshake is the point.
  int transfers_per_round;
  std::chrono::seconds limit;  // a transfer still running then is given up
};

const std::vector<ImpairedPath>& impaired_paths();

}  // namespace nq::bench
