// One bound UDP socket with batched I/O: recvmmsg (with UDP_GRO where the kernel offers it) and
// sendmmsg (with UDP_SEGMENT, i.e. GSO, where the kernel offers it). The socket is shared by the
// endpoint and its connections. The endpoint closes it when it closes, which frees the port at
// once; every use of the descriptor goes through a gate that close() shuts, so nothing touches the
// descriptor number afterwards (it may have been reused by then).
#pragma once

#include <sys/socket.h>

#include <asio/async_result.hpp>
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
#include "transport/socket_address.hpp"

namespace nq::transport {

// Received datagrams of one recvmmsg call; the buffers are allocated once and reused.
class ReceiveBatch {
 public:
  static constexpr std::size_t kMessages = 16;
  static constexpr std::size_t kSlotSize = 65536;

  ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  struct Message {
    std::span<const std::uint8_t> data;
    std::size_t segment_size;  // GRO: the datagrams inside `data` are this long (the last may be shorter)
    const SocketAddress* source;
  };

  std::size_t size() const noexcept { return count_; }
  Message message(std::size_t i) const noexcept;

 private:
  friend class UdpSocket;
  void prepare() noexcept;

  std::vector<std::uint8_t> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovecs_;
  std::vector<SocketAddress> sources_;
  std::vector<std::uint8_t> controls_;
  std::size_t count_ = 0;
};

// The largest UDP payload that reaches `remote` when it is on this host: the kernel knows a
// loopback path's MTU exactly, so nothing needs to be discovered. 0 for any other destination.
std::size_t loopback_payload_limit(const SocketAddress& remote);

// One datagram to send, or with segment_size < data.size() several equal-size datagrams sent as one
// GSO batch (the last may be shorter).
struct OutgoingDatagram {
  std::span<const std::uint8_t> data;
  std::size_t segment_size;
  const SocketAddress* destination;
};

class UdpSocket {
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

  Result<asio::ip::udp::endpoint> local_endpoint() const;
  const SocketAddress& local_address() const noexcept { return local_; }
  // Whether IPv4 peers are reached through this IPv6 socket as IPv4-mapped addresses.
  bool carries_v4_mapped() const noexcept { return dual_stack_; }
  bool is_v6() const noexcept { return local_.is_v6(); }
  // Largest number of datagrams one GSO batch may hold (1: GSO unavailable).
  std::size_t max_gso_segments() const noexcept { return gso_ ? kMaxGsoSegments : 1; }

  // Non-blocking. Fills `batch`; returns the number of messages, 0 when nothing is waiting, or the
  // error of the call.
  std::size_t receive(ReceiveBatch& batch, std::error_code& error);

  // Non-blocking. Returns how many of `datagrams` went out; fewer than given means the socket
  // buffer is full (`error` is would_block: retry when writable). Datagrams the kernel refuses for
  // good (unreachable, too big) count as sent: they are lost as they could be on the wire.
  std::size_t send(std::span<const OutgoingDatagram> datagrams, std::error_code& error);

  // Readiness waits and their cancellation; only the endpoint's strand starts them. Once the socket
  // is closed a wait ends at once with an error.
  template <class Token>
  auto async_wait(asio::socket_base::wait_type type, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler, asio::socket_base::wait_type wanted) {
          std::shared_lock gate(gate_);
          socket_.async_wait(wanted, std::move(handler));
        },
        token, type);
  }
  void cancel_waits() noexcept;

  // Closes the descriptor now; a send or receive in progress on another thread is waited for (they
  // never block), later ones do nothing. Pending waits end with an error. Idempotent.
  void close() noexcept;
  bool closed() const noexcept;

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
