/*
 * Sends a UDP probe from one namespace to a socket bound in the other and returns once the echo
 * comes back. Both sockets are opened on threads inside their namespaces but used from the calling
 * thread, since a socket stays in the namespace it was made in. One loop therefore plays both
 * hosts, sending again about every 200 ms until the limit passes.
 */
#include "reachability.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "namespaces.hpp"

namespace nq::netlab {
namespace {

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

void wait_reachable(const std::string& from_ns, const std::string& to_ns, const std::string& address,
                    std::chrono::milliseconds limit) {
  SocketFd echo, probe;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  run_in_namespace(to_ns, [&] {
    echo.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof target;
    // The port in target is still 0, so bind picks a free one and getsockname writes it back into
    // target, which the probe is then sent to.
    if (echo.fd < 0 || ::bind(echo.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::getsockname(echo.fd, reinterpret_cast<sockaddr*>(&target), &length) != 0)
      throw std::runtime_error("probe socket in " + to_ns + ": " + std::strerror(errno));
  });
  run_in_namespace(from_ns, [&] { probe.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (probe.fd < 0) throw std::runtime_error("probe socket in " + from_ns);
  // One host sends, the other echoes from this thread; the first answer proves the path.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const char ping[] = "probe";
  char buffer[64];
  // The result of the send is ignored: it may fail or the probe may be lost while the path is
  // coming up, and the next round sends another.
  while (std::chrono::steady_clock::now() < deadline) {
    ::sendto(probe.fd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    const auto round_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < round_end) {
      pollfd fds[2] = {{echo.fd, POLLIN, 0}, {probe.fd, POLLIN, 0}};
      // Waiting at most 20 ms lets the end of the round be noticed soon; a timeout or an
      // interrupted poll just goes round again.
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
  throw std::runtime_error("no UDP answer from " + address + " within " + std::to_string(limit.count()) + " ms");
}

}  // namespace nq::netlab
