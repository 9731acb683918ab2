// Named measurements of one run, and the statistics taken over runs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nq::bench {

using Metrics = std::map<std::string, double>;

double median(std::vector<double> values);
// Nearest-rank percentile; `share` in [0, 1].
double percentile(std::vector<double> values, double share);
// For each metric, the median over the runs that produced it.
Metrics median_by_key(const std::vector<Metrics>& runs);

}  // namespace nq::bench
