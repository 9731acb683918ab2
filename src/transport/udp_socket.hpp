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
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "transport/packet_port.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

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
  // The route's MTU (a path MTU learned from ICMP included), asked of the kernel by connecting a
  // second socket to `remote`: two system calls, so asked only when a connection starts or its
  // packets time out.
  std::size_t first_hop_payload(const SocketAddress& remote) const noexcept override;

  std::size_t receive(ReceiveBatch& batch, std::error_code& error) override;
  std::size_t send(std::span<const OutgoingDatagram> datagrams, std::error_code& error) override;

  void async_wait(Wait wait, std::function<void(std::error_code)> handler) override;
  void cancel_waits() noexcept override;
  // The descriptor leaves one reactor for the other (two epoll_ctl calls); sends and receives in
  // progress on other threads are waited for.
  bool move_waits_to(asio::io_context& loop) noexcept override;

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
  // The descriptor as the reactor of the loop that watches it sees it (see move_waits_to); its
  // native handle never changes.
  std::optional<asio::ip::udp::socket> socket_;
  int fd_ = -1;
  // Made beside socket_ and so in its network namespace, which the thread asking may not be in; it
  // never reads and its receive buffer is the least the kernel allows. Leaf lock.
  mutable std::mutex route_probe_mutex_;
  mutable asio::ip::udp::socket route_probe_;
  SocketAddress local_;
  bool dual_stack_ = false;
  std::atomic<bool> gso_{false};
};

}  // namespace nq::transport
