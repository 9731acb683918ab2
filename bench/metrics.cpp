/*
 * Reduces repeated measurements to single figures. median_by_key turns the runs into a column of
 * values per key and passes each column to median.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nq::bench {

double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of nothing");
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // Four values give mid 2, so sorted items 1 and 2 are averaged.
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) throw std::invalid_argument("percentile of nothing");
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  // Share 0.5 of 5 values gives rank 3, index 2. Share 0 gives rank 0, which the clamp lifts to 1.
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Metrics median_by_key(const std::vector<Metrics>& runs) {
  std::map<std::string, std::vector<double>> columns;
  for (const Metrics& run : runs)
    for (const auto& [key, value] : run) columns[key].push_back(value);
  Metrics result;
  for (auto& [key, values] : columns) result[key] = median(std::move(values));
  return result;
}

}  // namespace nq::bench
