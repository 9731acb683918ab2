/*
 * Two helpers for the transfers: one waits until a started server has bound its port, the other
 * judges the received copy afterwards. Both report trouble through their results instead of
 * throwing for a missing file or a server that has ended.
 */
#include "transfer.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_digest.hpp"

namespace nq::bench {

// outcome.complete must be set before the call, as it decides whether a mismatch replaces the
// note; an incomplete transfer keeps its own. A missing file counts as 0 bytes. The digest is
// computed only when the size matches.
void check_copy(const std::string& path, const Job& job, Outcome& outcome) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  outcome.delivered = ec ? 0 : size;
  outcome.intact = !ec && size == job.bytes && file_digest(path) == job.digest;
  if (outcome.complete && !outcome.intact)
    outcome.note = "the copy differs from the file (" + std::to_string(outcome.delivered) + " bytes)";
}

bool wait_bound(Process& process, const std::string& protocol, std::uint16_t port, std::chrono::milliseconds limit) {
  // /proc/PID/net shows the sockets of the process's own namespace.
  char wanted[16];
  // The kernel prints ports as four hex digits, so 4433 becomes ":1151 ". The trailing space ties
  // the match to the end of the field.
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each read, because pid() is no longer valid once the process has been reaped.
    // A server that dies early ends the wait at once.
    if (!process.running()) return false;
    std::ifstream table("/proc/" + std::to_string(process.pid()) + "/net/" + protocol);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // "  sl  local_address rem_address ...": the local address is the second field.
      std::size_t start = line.find(':');
      if (start == std::string::npos) continue;
      start = line.find_first_not_of(' ', start + 1);
      const std::size_t end = line.find(' ', start);
      if (end == std::string::npos) continue;
      const std::string local = line.substr(start, end - start) + " ";
      if (local.size() >= 6 && local.compare(local.size() - 6, 6, wanted) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace nq::bench
