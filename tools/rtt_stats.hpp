// Round-trip statistics of a ping run.
#pragma once

#include <vector>

namespace nqtool {

struct RttSummary {
  double min_ms = 0;
  double median_ms = 0;
  double p99_ms = 0;  // nearest rank: the smallest sample that at least 99 % of samples do not exceed
};

// `samples_ms` must not be empty.
RttSummary summarize(std::vector<double> samples_ms);

}  // namespace nqtool
