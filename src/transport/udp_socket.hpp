// One bound UDP socket with batched I/O: recvmmsg (with UDP_GRO where the kernel offers it) and
// sendmmsg (with UDP_SEGMENT, i.e. GSO, where the kernel offers it). The socket is shared by the
// endpoint and its connections. The endpoint closes it when it closes, which frees the port at
// once; every use of the descriptor goes through a gate that close() shuts, so nothing touches the
// descriptor number afterwards (it may have been reused by then).
#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "transport/packet_port.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

// The largest UDP payload that reaches `remote` when it is on this host: the kernel knows a
// loopback path's MTU exactly, so nothing needs to be discovered. 0 for any other destination.
std::size_t loopback_payload_limit(const SocketAddress& remote);

class UdpSocket final : public PacketPort {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Binds to `address`. With `want_dual_stack`, an IPv6 socket is asked to carry IPv4 too; a
  // system that refuses leaves it IPv6-only. Error: Io.
  static Result<std::shared_ptr<UdpSocket>> bind(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                                 bool want_dual_stack);

  UdpSocket(Private, asio::ip::udp::socket socket);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Result<asio::ip::udp::endpoint> local_endpoint() const override;
  const SocketAddress& local_address() const noexcept override { return local_; }
  bool carries_v4_mapped() const noexcept override { return dual_stack_; }
  std::size_t max_gso_segments() const noexcept override { return gso_ ? kMaxGsoSegments : 1; }

  std::size_t receive(ReceiveBatch& batch, std::error_code& error) override;
  std::size_t send(std::span<const OutgoingDatagram> datagrams, std::error_code& error) override;

  void async_wait(Wait wait, std::function<void(std::error_code)> handler) override;
  void cancel_waits() noexcept override;

  // Closes the descriptor now; a send or receive in progress on another thread is waited for (they
  // never block), later ones do nothing.
  void close() noexcept override;
  bool closed() const noexcept override;

 private:
  static constexpr std::size_t kMaxGsoSegments = 64;

  bool send_pieces(const OutgoingDatagram& datagram, std::error_code& error);

  // Shared by every use of the descriptor, exclusive for closing it; `closed_` is guarded by it.
  mutable std::shared_mutex gate_;
  bool closed_ = false;
  asio::ip::udp::socket socket_;
  SocketAddress local_;
  bool dual_stack_ = false;
  std::atomic<bool> gso_{false};
};

}  // namespace nq::transport
