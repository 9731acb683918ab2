/*
 * Reduces round-trip samples to three figures by sorting its own copy and picking positions from
 * it.
 */
#include "rtt_stats.hpp"

#include <algorithm>
#include <cmath>

namespace nqtool {

RttSummary summarize(std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  const std::size_t n = samples_ms.size();
  RttSummary summary;
  summary.min_ms = samples_ms.front();
  summary.median_ms = n % 2 == 1 ? samples_ms[n / 2] : (samples_ms[n / 2 - 1] + samples_ms[n / 2]) / 2;
  // For 150 samples 148.5 rounds up to rank 149, which is index 148.
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  summary.p99_ms = samples_ms[std::max<std::size_t>(rank, 1) - 1];
  return summary;
}

}  // namespace nqtool
