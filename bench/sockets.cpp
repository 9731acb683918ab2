/*
 * Opens and tunes IPv4 loopback sockets. Servers bind to port 0 and let the kernel choose, then
 * local_port tells which port a client should connect to. Failures to create, bind, listen,
 * connect or look up a port throw with errno, whereas the option setters ignore errors and
 * tcp_accept reports them as an invalid Fd.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace nq::bench {
namespace {

// Reads errno itself, so it has to be called right after the failing call.
[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The type may carry flags such as SOCK_NONBLOCK, which Linux accepts in the same argument.
Fd bound_socket(int type) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail_errno("socket");
  const sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_errno("bind");
  return fd;
}

// Without this, Nagle's algorithm could hold back small messages and distort round-trip times.
void set_nodelay(const Fd& fd) {
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Fd tcp_listen() {
  Fd fd = bound_socket(SOCK_STREAM | SOCK_NONBLOCK);
  if (::listen(fd.get(), 1024) != 0) fail_errno("listen");
  return fd;
}

Fd tcp_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail_errno("socket");
  const sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_errno("connect");
  set_nodelay(fd);
  return fd;
}

// An invalid result can mean a timeout, a failed poll or a connection that another thread took
// first, so callers loop on their own deadline or stop flag.
Fd tcp_accept(const Fd& listener, std::chrono::milliseconds limit) {
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Fd();
  // The listener is non-blocking: when several threads wake for one connection, the losers
  // return at once instead of waiting for the next one. The accepted socket blocks.
  Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.valid()) set_nodelay(fd);
  return fd;
}

void abort_on_close(const Fd& fd) {
  // Lingering switched on with a time of zero is what makes close send a reset and drop unsent
  // data.
  const linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

Fd udp_bind() { return bound_socket(SOCK_DGRAM); }

std::uint16_t local_port(const Fd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_errno("getsockname");
  return ntohs(addr.sin_port);
}

void set_io_timeout(const Fd& fd, std::chrono::milliseconds limit) {
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
  const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_buffers(const Fd& fd, int bytes) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The FORCE options need CAP_NET_ADMIN; without it the plain ones apply, which the kernel caps
    // at its configured maximum.
    if (::setsockopt(fd.get(), SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd.get(), SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

}  // namespace nq::bench
