/*
 * Builds the two kinds of path by running ip and vde_switch and checking their results. The veth
 * path is finished in one pass, since the devices exist as soon as the first command returns. The
 * switch path has to poll, because each switch creates its socket and tap some time after it
 * starts; addresses follow only then.
 */
#include "links.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "command.hpp"

namespace nq::netlab {

void join_by_veth(const End& a, const End& b) {
  must({"ip", "link", "add", a.device, "netns", a.ns, "type", "veth", "peer", "name", b.device, "netns", b.ns});
  for (const End* end : {&a, &b}) {
    must({"ip", "-n", end->ns, "addr", "add", end->address + "/24", "dev", end->device});
    must({"ip", "-n", end->ns, "link", "set", end->device, "gso_max_segs", "1", "up"});
    must({"ip", "-n", end->ns, "link", "set", "lo", "up"});
  }
}

std::vector<std::unique_ptr<Process>> start_switches(const End& a, const std::string& socket_a, const End& b,
                                                     const std::string& socket_b) {
  std::vector<std::unique_ptr<Process>> switches;
  // With a socket directory of /tmp/a the log is /tmp/a.log. The order matters: the wait below
  // takes switches[0] to be a's and switches[1] to be b's.
  for (const auto& [end, socket] : {std::pair{&a, &socket_a}, std::pair{&b, &socket_b}})
    switches.push_back(std::make_unique<Process>(
        end->ns, std::vector<std::string>{"vde_switch", "-s", *socket, "-t", end->device}, *socket + ".log"));
  // wirefilter connects to the switches' control sockets, which appear once they run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The ip commands run only once both control sockets exist, as the conditions short-circuit.
  while (!std::filesystem::exists(socket_a + "/ctl") || !std::filesystem::exists(socket_b + "/ctl") ||
         run_command({"ip", "-n", a.ns, "link", "show", a.device}).status != 0 ||
         run_command({"ip", "-n", b.ns, "link", "show", b.device}).status != 0) {
    // Checked on each pass, so a switch that dies is reported at once with its log instead of
    // after the full timeout.
    for (const auto& [s, socket] : {std::pair{switches[0].get(), &socket_a}, std::pair{switches[1].get(), &socket_b}})
      if (!s->running()) throw std::runtime_error("vde_switch exited; see its log " + *socket + ".log");
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vde switches not ready within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const End* end : {&a, &b}) {
    must({"ip", "-n", end->ns, "addr", "add", end->address + "/24", "dev", end->device});
    must({"ip", "-n", end->ns, "link", "set", end->device, "up"});
  }
  return switches;
}

}  // namespace nq::netlab
