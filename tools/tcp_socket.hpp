// Non-blocking TCP sockets for the tunnel: listening, accepting, connecting, and the two ways a
// connection ends (an orderly close, or a reset that the other end sees as an error).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "address.hpp"
#include "unique_fd.hpp"

namespace nqtool {

// Listens on `address`; throws CliError (kExitAddress) with the system's reason.
UniqueFd tcp_listen(const SocketAddress& address);

// Takes one waiting connection; an empty descriptor when none waits (`error` 0) or on a failure
// (`error` is errno: EMFILE and the like).
UniqueFd tcp_accept(int listening, int& error);

// Starts a connection; the descriptor turns writable when it is up or has failed (see
// socket_error). An empty descriptor and `error` set when it cannot even start.
UniqueFd tcp_connect(const SocketAddress& address, int& error);

// The pending error of a socket (0: none), read and cleared.
int socket_error(int fd);

// Sends no more delays than needed for small writes: a tunnel carries interactive traffic too.
void set_no_delay(int fd);

// Ends the connection so that the other end sees a reset rather than an orderly close.
void tcp_reset(UniqueFd& socket);

// recv and send without waiting and without SIGPIPE: the count, 0 at the end of input (recv),
// or -1 with errno (EAGAIN when nothing can move now).
long tcp_recv(int fd, std::span<std::uint8_t> buffer);
long tcp_send(int fd, std::span<const std::uint8_t> bytes);

}  // namespace nqtool
