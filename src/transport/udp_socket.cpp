#include "transport/udp_socket.hpp"

#include <asio/ip/v6_only.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace nq::transport {
namespace {

// Socket buffers large enough for a fast stream's bursts; the kernel caps them at its limits.
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
constexpr std::size_t kSendBatch = 64;

bool transient(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxUdpPayload = 65527;  // also the largest a receive slot must hold

}  // namespace

std::size_t UdpSocket::first_hop_payload(const SocketAddress& remote) const noexcept {
  const bool v6 = local_.is_v6();
  if (remote.is_v6() && !v6) return 0;
  const SocketAddress destination = v6 ? remote.mapped_to_v6() : remote;
  std::lock_guard lock(route_probe_mutex_);
  if (!route_probe_.is_open()) return 0;
  const int fd = route_probe_.native_handle();
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const bool known = ::connect(fd, destination.data(), destination.length) == 0 &&
                     ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) == 0;
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
  // A dual-stack socket reaches IPv4 peers as mapped addresses; their packets carry IPv4 headers.
  const std::size_t ip_header = remote.carries_v4() ? 20 : 40;
  if (!known || static_cast<std::size_t>(mtu) <= ip_header + kUdpHeader) return 0;
  return std::min(static_cast<std::size_t>(mtu) - ip_header - kUdpHeader, kMaxUdpPayload);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                                   bool want_dual_stack) {
  asio::ip::udp::socket socket(context);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return NorvaneQuicError::io(ec);
  if (address.address().is_v6() && want_dual_stack) {
    std::error_code ignored;  // a system that refuses keeps the socket IPv6-only
    socket.set_option(asio::ip::v6_only(false), ignored);
  }
  {
    std::error_code ignored;  // the kernel's limits apply; smaller buffers only cost speed
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  }
  socket.bind(address, ec);
  if (ec) return NorvaneQuicError::io(ec);
  socket.non_blocking(true, ec);
  if (ec) return NorvaneQuicError::io(ec);
  auto result = std::make_shared<UdpSocket>(Private{}, std::move(socket));
  auto local = result->local_endpoint();
  if (!local) return std::move(local).error();
  return result;
}

UdpSocket::UdpSocket(Private, asio::ip::udp::socket socket)
    : socket_(std::move(socket)), fd_(socket_->native_handle()), route_probe_(socket_->get_executor()) {
  const int fd = fd_;
  std::error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (!ec) local_ = SocketAddress::from_endpoint(local);
  if (local_.is_v6()) {
    int v6_only = 1;
    socklen_t size = sizeof v6_only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &size) == 0) dual_stack_ = v6_only == 0;
  }
  if (!ec) route_probe_.open(local.protocol(), ec);
  if (route_probe_.is_open()) {
    const int probe_fd = route_probe_.native_handle();
    int least = 0;
    ::setsockopt(probe_fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    if (local_.is_v6()) {
      int v6_only = dual_stack_ ? 0 : 1;
      ::setsockopt(probe_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
  }
  // Never fragmented (RFC 9000, section 14): the DF bit is set, and a datagram larger than the
  // local link fails to send instead, so that path MTU discovery learns what the path carries.
  // The kernel's own path MTU guesses are left out: the transport probes for itself.
  int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (local_.is_v6()) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  // GRO: the kernel may hand over several datagrams of one sender in one buffer.
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  int segment = 0;
  socklen_t size = sizeof segment;
  gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &size) == 0, std::memory_order_relaxed);
}

Result<asio::ip::udp::endpoint> UdpSocket::local_endpoint() const {
  std::shared_lock gate(gate_);
  std::error_code ec;
  auto endpoint = socket_->local_endpoint(ec);
  if (ec) return NorvaneQuicError::io(ec);
  return endpoint;
}

void UdpSocket::async_wait(Wait wait, std::function<void(std::error_code)> handler) {
  // asio starts each wait by modifying the socket's epoll registration, which reports a socket that
  // is readable already at once, edge-triggered as it is.
  std::shared_lock gate(gate_);
  socket_->async_wait(wait == Wait::Readable ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                     std::move(handler));
}

void UdpSocket::cancel_waits() noexcept {
  std::shared_lock gate(gate_);
  std::error_code ignored;
  socket_->cancel(ignored);
}

bool UdpSocket::move_waits_to(asio::io_context& loop) noexcept {
  std::unique_lock gate(gate_);
  if (closed_) return false;
  if (&socket_->get_executor().context() == &loop) return true;
  try {
    asio::ip::udp::socket moved(loop);
    const auto protocol = socket_->local_endpoint().protocol();
    // release() gives the descriptor up without closing it, and deregisters it from its reactor.
    const int fd = socket_->release();
    std::error_code ec;
    moved.assign(protocol, fd, ec);
    if (ec) {
      // Not watched by any reactor now: the port cannot go on.
      ::close(fd);
      closed_ = true;
      return false;
    }
    socket_.emplace(std::move(moved));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void UdpSocket::close() noexcept {
  std::unique_lock gate(gate_);
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_->close(ignored);
  std::lock_guard lock(route_probe_mutex_);
  route_probe_.close(ignored);
}

bool UdpSocket::closed() const noexcept {
  std::shared_lock gate(gate_);
  return closed_;
}

std::size_t UdpSocket::receive(ReceiveBatch& batch, std::error_code& error) {
  batch.prepare();
  std::shared_lock gate(gate_);
  if (closed_) return 0;
  for (;;) {
    const int n = ::recvmmsg(fd_, batch.headers_.data(), ReceiveBatch::kMessages, MSG_DONTWAIT,
                             nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) batch.sources_[i].length = batch.headers_[i].msg_hdr.msg_namelen;
      batch.count_ = static_cast<std::size_t>(n);
      return batch.count_;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}

// Sends one GSO batch as separate datagrams, for when the device turned out unable to segment.
bool UdpSocket::send_pieces(const OutgoingDatagram& d, std::error_code& error) {
  for (std::size_t offset = 0; offset < d.data.size(); offset += d.segment_size) {
    const std::size_t piece = std::min(d.segment_size, d.data.size() - offset);
    for (;;) {
      if (::sendto(fd_, d.data.data() + offset, piece, 0, d.destination->data(),
                   d.destination->length) >= 0)
        break;
      if (errno == EINTR) continue;
      if (transient(errno)) {
        // The batch counts as not sent; resending its first datagrams later is harmless.
        error = std::make_error_code(std::errc::operation_would_block);
        return false;
      }
      break;  // lost like on the wire
    }
  }
  return true;
}

std::size_t UdpSocket::send(std::span<const OutgoingDatagram> datagrams, std::error_code& error) {
  std::shared_lock gate(gate_);
  if (closed_) return datagrams.size();  // lost, as after any other failure for good
  std::array<mmsghdr, kSendBatch> headers{};
  std::array<iovec, kSendBatch> iovecs{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, kSendBatch> controls{};
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const bool gso = gso_.load(std::memory_order_relaxed);
    std::size_t count = 0;
    while (count < kSendBatch && done + count < datagrams.size()) {
      const OutgoingDatagram& d = datagrams[done + count];
      const bool segmented = d.segment_size < d.data.size();
      if (segmented && !gso) break;
      iovecs[count].iov_base = const_cast<std::uint8_t*>(d.data.data());
      iovecs[count].iov_len = d.data.size();
      msghdr& h = headers[count].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(d.destination->data());
      h.msg_namelen = d.destination->length;
      h.msg_iov = &iovecs[count];
      h.msg_iovlen = 1;
      if (segmented) {
        h.msg_control = controls[count].data();
        h.msg_controllen = controls[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(d.segment_size);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      ++count;
    }
    if (count == 0) {
      if (!send_pieces(datagrams[done], error)) return done;
      ++done;
      continue;
    }
    const int sent = ::sendmmsg(fd_, headers.data(), static_cast<unsigned int>(count), 0);
    if (sent >= 0) {
      // A short count means the next message failed; the next call reports why.
      done += static_cast<std::size_t>(sent);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (transient(e)) {
      error = std::make_error_code(std::errc::operation_would_block);
      return done;
    }
    if ((e == EIO || e == EINVAL) && headers[0].msg_hdr.msg_controllen != 0) {
      gso_.store(false, std::memory_order_relaxed);  // the device cannot segment
      continue;
    }
    // Refused for good (unreachable, too big for the path, ...): lost like on the wire; QUIC's loss
    // recovery copes.
    ++done;
  }
  return done;
}

}  // namespace nq::transport
