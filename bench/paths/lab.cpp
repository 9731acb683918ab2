#include "lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace nq::bench {
namespace {

constexpr const char* kClientVeth = "10.203.0.1";
constexpr const char* kServerVeth = "10.203.0.2";
constexpr const char* kClientWire = "10.204.0.1";
constexpr const char* kServerWire = "10.204.0.2";
constexpr const char* kTable = "nqbench";
// The token bucket's queue holds this much delay's worth of the rate, as a router's would.
constexpr int kQueueMs = 100;

std::string percent_rule(int percent) { return std::to_string(percent); }

// Runs fn on a thread that entered the namespace; sockets it opens stay in it.
void in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open namespace " + ns);
      const int entered = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (entered != 0) throw std::runtime_error("cannot enter namespace " + ns);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

struct SocketFd {
  int fd = -1;
  SocketFd() = default;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Lab::Lab(const std::string& work_dir) : dir_(work_dir) {
  const std::string base = "nqbench-" + std::to_string(::getpid());
  try {
    for (auto* ns : {&client_ns_, &server_ns_}) {
      const std::string name = base + (ns == &client_ns_ ? "-client" : "-server");
      must({"ip", "netns", "add", name});
      *ns = name;
      remember_namespace(name);
    }
    must({"ip", "link", "add", "vc", "netns", client_ns_, "type", "veth", "peer", "name", "vs", "netns", server_ns_});
    for (const auto& [ns, dev, address] :
         {std::tuple{client_ns_, "vc", kClientVeth}, std::tuple{server_ns_, "vs", kServerVeth}}) {
      must({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", dev});
      // One segment per packet: a batch the kernel carried as one GSO packet would be dropped or
      // kept whole, making the loss bursty.
      must({"ip", "-n", ns, "link", "set", dev, "gso_max_segs", "1", "up"});
      must({"ip", "-n", ns, "link", "set", "lo", "up"});
      nft(ns, {"add", "table", "inet", kTable});
      nft(ns, {"add", "chain", "inet", kTable, "loss", "{", "type", "filter", "hook", "input", "priority", "0", ";",
               "}"});
    }
  } catch (...) {
    teardown();
    throw;
  }
}

Lab::~Lab() { teardown(); }

void Lab::teardown() noexcept {
  wirefilter_.reset();
  switches_.clear();
  for (auto* ns : {&client_ns_, &server_ns_}) {
    if (ns->empty()) continue;
    run_command({"ip", "netns", "del", *ns});
    forget_namespace(*ns);
    ns->clear();
  }
}

void Lab::nft(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

void Lab::start_wire() {
  const std::string client_switch = dir_ + "/switch-client", server_switch = dir_ + "/switch-server";
  switches_.push_back(std::make_unique<Process>(
      client_ns_, std::vector<std::string>{"vde_switch", "-s", client_switch, "-t", "tc"}, dir_ + "/switch-client.log"));
  switches_.push_back(std::make_unique<Process>(
      server_ns_, std::vector<std::string>{"vde_switch", "-s", server_switch, "-t", "ts"}, dir_ + "/switch-server.log"));
  // wirefilter connects to the switches' control sockets, which appear once they run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(client_switch + "/ctl") || !std::filesystem::exists(server_switch + "/ctl") ||
         run_command({"ip", "-n", client_ns_, "link", "show", "tc"}) != 0 ||
         run_command({"ip", "-n", server_ns_, "link", "show", "ts"}) != 0) {
    for (auto& s : switches_)
      if (!s->running()) throw std::runtime_error("vde_switch exited; see its log in " + dir_);
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vde switches not ready within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& [ns, dev, address] :
       {std::tuple{client_ns_, "tc", kClientWire}, std::tuple{server_ns_, "ts", kServerWire}}) {
    must({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", dev});
    must({"ip", "-n", ns, "link", "set", dev, "up"});
  }
}

void Lab::apply(const Shape& shape) {
  for (const auto& ns : {client_ns_, server_ns_}) {
    nft(ns, {"flush", "chain", "inet", kTable, "loss"});
    if (shape.loss_percent > 0)
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "{", "tcp,", "udp", "}", "numgen", "random",
               "mod", "100", "<", percent_rule(shape.loss_percent), "drop"});
    if (shape.handshake_loss_percent > 0) {
      const std::string p = percent_rule(shape.handshake_loss_percent);
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "udp", "@ih,0,8", "&", "0x80", "==", "0x80",
               "numgen", "random", "mod", "100", "<", p, "drop"});
      nft(ns, {"add", "rule", "inet", kTable, "loss", "tcp", "flags", "syn", "numgen", "random", "mod", "100", "<", p,
               "drop"});
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "tcp", "@ih,0,8", "==", "0x16", "numgen",
               "random", "mod", "100", "<", p, "drop"});
    }
  }
  for (const auto& [ns, dev] : {std::pair{client_ns_, "vc"}, std::pair{server_ns_, "vs"}}) {
    run_command({"ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", dev, "root"});
    if (shape.rate_kbit > 0) {
      // Bytes the queue holds: kQueueMs of the rate.
      const int queue_bytes = shape.rate_kbit * 1000 / 8 * kQueueMs / 1000;
      must({"ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
            std::to_string(shape.rate_kbit) + "kbit", "burst", "3028", "limit", std::to_string(queue_bytes)});
    }
  }
  through_wire_ = shape.delay_ms > 0;
  if (!through_wire_ || shape.delay_ms == wire_delay_ms_) return;
  if (switches_.empty()) start_wire();
  wirefilter_.reset();
  wirefilter_ = std::make_unique<Process>(
      client_ns_,
      std::vector<std::string>{"wirefilter", "-v", dir_ + "/switch-client:" + dir_ + "/switch-server", "-d",
                               std::to_string(shape.delay_ms)},
      dir_ + "/wirefilter.log");
  wire_delay_ms_ = shape.delay_ms;
}

void Lab::wait_reachable(std::chrono::milliseconds limit) const {
  SocketFd echo, probe;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, server_address().c_str(), &target.sin_addr) != 1) throw std::runtime_error("bad address");
  in_namespace(server_ns_, [&] {
    echo.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof target;
    if (echo.fd < 0 || ::bind(echo.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::getsockname(echo.fd, reinterpret_cast<sockaddr*>(&target), &length) != 0)
      throw std::runtime_error("probe socket: " + std::string(std::strerror(errno)));
  });
  in_namespace(client_ns_, [&] { probe.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (probe.fd < 0) throw std::runtime_error("probe socket");
  // The client sends, the server echoes from this thread; the first answer proves the path.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const char ping[] = "probe";
  char buffer[64];
  while (std::chrono::steady_clock::now() < deadline) {
    ::sendto(probe.fd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    const auto round_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < round_end) {
      pollfd fds[2] = {{echo.fd, POLLIN, 0}, {probe.fd, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(echo.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) ::sendto(echo.fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
      if ((fds[1].revents & POLLIN) && ::recv(probe.fd, buffer, sizeof buffer, 0) > 0) return;
    }
  }
  throw std::runtime_error("no UDP answer from " + server_address() + " within " + std::to_string(limit.count()) + " ms");
}

std::string Lab::server_address() const { return through_wire_ ? kServerWire : kServerVeth; }

}  // namespace nq::bench
