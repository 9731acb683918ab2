// The printed result: one table row per compared measurement (with its ratio to the reference),
// then one closing line per target: "target NAME MEASURED GOAL pass|miss".
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nq::bench {

// A measured figure, or why there is none.
struct Figure {
  std::optional<double> value;
  std::string missing;  // e.g. "n/a (transport not built)"
};

struct Row {
  std::string workload;
  std::string metric;
  std::string subject;
  Figure measured;
  std::string reference;  // empty: no reference for this row
  Figure reference_value;
};

struct Target {
  enum class Op { AtLeast, AtMost, Below };
  std::string name;
  Figure measured;
  Op op;
  double goal;
  int decimals;  // how the measured value and the goal are printed

  bool passed() const;
};

// Ratio of two figures; missing when either is.
Figure ratio(const Figure& numerator, const Figure& denominator);

void print_table(std::ostream& out, const std::vector<Row>& rows);
void print_targets(std::ostream& out, const std::vector<Target>& targets);

}  // namespace nq::bench
