// Clocks, CPU time and resident memory of the calling process.
#pragma once

#include <cstdint>

namespace nq::bench {

std::uint64_t monotonic_ns() noexcept;
double seconds_since(std::uint64_t start_ns) noexcept;
// User plus system time of every thread of this process.
double process_cpu_seconds() noexcept;
// Resident set size now.
std::uint64_t resident_bytes();

}  // namespace nq::bench
