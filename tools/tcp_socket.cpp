/*
 * Wraps the system's socket calls for one non-blocking loop. Sockets are created non-blocking and
 * close-on-exec in a single call, so there is no moment at which they lack either flag. A listener
 * that cannot be set up throws, while accepting and connecting hand errno back, so that one failed
 * connection need not end the process.
 */
#include "tcp_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "cli_error.hpp"

namespace nqtool {
namespace {

constexpr int kListenBacklog = 128;

}  // namespace

UniqueFd tcp_listen(const SocketAddress& address) {
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) throw CliError(kExitFailed, std::string("cannot create a TCP socket: ") + std::strerror(errno));
  // Allows binding the port again while connections of an earlier run linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket.get(), address.get(), address.length) != 0 || ::listen(socket.get(), kListenBacklog) != 0)
    throw CliError(kExitAddress, "cannot listen on " + address.text() + ": " + std::strerror(errno));
  return socket;
}

UniqueFd tcp_accept(int listening, int& error) {
  for (;;) {
    UniqueFd socket(::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket) {
      error = 0;
      return socket;
    }
    // A connection that was reset while it waited in the backlog: take the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    return socket;
  }
}

UniqueFd tcp_connect(const SocketAddress& address, int& error) {
  error = 0;
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = errno;
    return socket;
  }
  // EINPROGRESS is the usual answer of a non-blocking connect; the outcome then comes later
  // through socket_error(). Any other errno is final.
  if (::connect(socket.get(), address.get(), address.length) != 0 && errno != EINPROGRESS) {
    // Saved before reset(), since closing the descriptor may change errno.
    error = errno;
    socket.reset();
  }
  return socket;
}

int socket_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // A failed query returns its own errno, so it is not mistaken for 0, no error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void tcp_reset(UniqueFd& socket) {
  if (!socket) return;
  // A zero linger time makes close() discard what is unsent and answer with RST.
  const linger abort{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket.reset();
}

long tcp_recv(int fd, std::span<std::uint8_t> buffer) {
  // EINTR means a signal came before any byte moved, so the call is simply repeated and callers
  // never see it.
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

long tcp_send(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    // May take fewer bytes than given; the caller has to keep the rest.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

}  // namespace nqtool
