// Loopback sockets for the reference workloads.
#pragma once

#include <chrono>
#include <cstdint>

#include "fd.hpp"

namespace nq::bench {

// Listening TCP socket on 127.0.0.1 with an ephemeral port.
Fd tcp_listen();
// Connected TCP socket to 127.0.0.1:port, TCP_NODELAY set.
Fd tcp_connect(std::uint16_t port);
// The next connection, TCP_NODELAY set; invalid when none came within `limit`.
Fd tcp_accept(const Fd& listener, std::chrono::milliseconds limit);
// Closes with a reset instead of a FIN, so that thousands of short connections leave no
// TIME_WAIT entries behind to exhaust the ephemeral ports.
void abort_on_close(const Fd& fd);

// UDP socket bound to 127.0.0.1 with an ephemeral port.
Fd udp_bind();

std::uint16_t local_port(const Fd& fd);
// Every blocking send and receive gives up after `limit`.
void set_io_timeout(const Fd& fd, std::chrono::milliseconds limit);
// Socket buffers of `bytes` each way, above the system maximum where this process may.
void set_buffers(const Fd& fd, int bytes);

}  // namespace nq::bench
