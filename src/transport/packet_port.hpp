// What an endpoint sends and receives datagrams through: its UDP socket (udp_socket.hpp) in the
// library, or any other carrier of datagrams that fills the same batches. The endpoint's receive
// loop and its connections' send paths see only this interface.
#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

// Received datagrams of one receive call (one recvmmsg on a socket); the buffers are allocated
// once and reused.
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

  // For a port that is not a socket: empties the batch, then takes one datagram at a time. False
  // once the batch is full; a datagram longer than a slot is taken cut, and so never processed.
  void clear() noexcept { prepare(); }
  bool add(std::span<const std::uint8_t> datagram, const SocketAddress& source) noexcept;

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

// One datagram to send, or with segment_size < data.size() several equal-size datagrams sent as one
// GSO batch (the last may be shorter).
struct OutgoingDatagram {
  std::span<const std::uint8_t> data;
  std::size_t segment_size;
  const SocketAddress* destination;
};

class PacketPort {
 public:
  virtual ~PacketPort() = default;

  virtual Result<asio::ip::udp::endpoint> local_endpoint() const = 0;
  virtual const SocketAddress& local_address() const noexcept = 0;
  // Whether IPv4 peers are reached through this IPv6 port as IPv4-mapped addresses.
  virtual bool carries_v4_mapped() const noexcept = 0;
  bool is_v6() const noexcept { return local_address().is_v6(); }
  // Largest number of datagrams one GSO batch may hold (1: no batches).
  virtual std::size_t max_gso_segments() const noexcept = 0;
  // The largest UDP payload the first hop toward `remote` carries, as this host's routing knows it
  // now: the outgoing link's MTU, or a smaller one learned for that destination from ICMP, less
  // the IP and UDP headers. 0 when not known. Hops further on may carry less.
  virtual std::size_t first_hop_payload(const SocketAddress& remote) const noexcept = 0;

  // Non-blocking. Fills `batch`; returns the number of messages, 0 when nothing is waiting, or the
  // error of the call.
  virtual std::size_t receive(ReceiveBatch& batch, std::error_code& error) = 0;
  // Non-blocking. Returns how many of `datagrams` went out; fewer than given means the port is
  // full (`error` is would_block: retry when writable). Datagrams refused for good (unreachable,
  // too big) count as sent: they are lost as they could be on the wire.
  virtual std::size_t send(std::span<const OutgoingDatagram> datagrams, std::error_code& error) = 0;

  // Readiness waits and their cancellation; only the endpoint's executor starts them. The handler
  // runs on the port's loop; once the port is closed or the waits are cancelled, a wait ends at
  // once with an error. A Readable wait started while a datagram is waiting ends at once: the
  // receive loop waits after a receive that did not fill its batch without asking again.
  enum class Wait { Readable, Writable };
  virtual void async_wait(Wait wait, std::function<void(std::error_code)> handler) = 0;
  virtual void cancel_waits() noexcept = 0;
  // From now on waits are watched by `loop`'s reactor, and their handlers run there: the receive
  // loop moves to another loop and notices arrivals itself. Called with no readable wait pending; a
  // pending writable wait ends with an error. False when the port cannot (its waits stay put).
  virtual bool move_waits_to(asio::io_context& loop) noexcept = 0;

  // Nothing is sent or received after this; pending waits end with an error. Idempotent.
  virtual void close() noexcept = 0;
  virtual bool closed() const noexcept = 0;
};

}  // namespace nq::transport
