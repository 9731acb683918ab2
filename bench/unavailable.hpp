// Thrown by a workload that cannot run in this build or on this machine (as opposed to one that
// ran and failed): the report shows it as n/a with the reason, and later rounds skip it.
#pragma once

#include <stdexcept>

namespace nq::bench {

struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace nq::bench
