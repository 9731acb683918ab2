// Proving that a path carries UDP before a test or a measurement starts on it.
#pragma once

#include <chrono>
#include <string>

namespace nq::netlab {

// Waits until a UDP probe sent from namespace from_ns to address (IPv4, on a host in to_ns) is
// answered; throws std::runtime_error when none is within limit.
void wait_reachable(const std::string& from_ns, const std::string& to_ns, const std::string& address,
                    std::chrono::milliseconds limit);

}  // namespace nq::netlab
