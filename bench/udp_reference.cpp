/*
 * Measures how many fixed-size datagrams per second a UDP socket on loopback takes in from another
 * one sending flat out. A receiver child binds first and reports its port over its link, and the
 * parent waits for that port before it starts the sender child. The sender pushes full batches
 * until its deadline and then sends end markers, while the receiver counts and timestamps what
 * arrives. The sender is finished before the receiver, and the rates come from the two reports
 * together.
 */
#include "udp_reference.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child.hpp"
#include "measure.hpp"
#include "sockets.hpp"

namespace nq::bench {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kBatch = 64;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kEnd = 1;  // first byte of the datagrams that tell the receiver to stop
constexpr int kSocketBuffer = 8 << 20;

// Has to stay where it was constructed: the headers point at this object's own iov, so a copy
// would still refer to the original.
struct Batch {
  std::vector<std::array<std::uint8_t, kDatagramSize>> payloads = std::vector<std::array<std::uint8_t, kDatagramSize>>(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> headers{};

  Batch() {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {payloads[i].data(), kDatagramSize};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

}  // namespace

Metrics udp_datagrams(const Plan& plan) {
  const auto limit = plan.run_limit();
  Child receiver("udp receiver", [&](Link& link) {
    Fd fd = udp_bind();
    set_buffers(fd, kSocketBuffer);
    set_io_timeout(fd, 1000ms);  // silence this long after the first datagram also ends the run
    link.send("port " + std::to_string(local_port(fd)));
    Batch batch;
    std::uint64_t received = 0, first = 0, last = 0;
    for (bool done = false; !done;) {
      for (auto& h : batch.headers) h.msg_len = 0;
      // MSG_WAITFORONE blocks for the first datagram and then takes what is already queued, so a
      // good call returns 1 to 64.
      const int n = ::recvmmsg(fd.get(), batch.headers.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Before the first datagram a timeout just means the sender has not started yet, so the
        // wait goes on.
        if (received > 0) break;
        continue;
      }
      if (n < 0) throw std::system_error(errno, std::generic_category(), "recvmmsg");
      const std::uint64_t now = monotonic_ns();
      for (int i = 0; i < n; ++i) {
        if (batch.payloads[static_cast<std::size_t>(i)][0] == kEnd) {
          done = true;
          break;
        }
        // A whole batch shares one timestamp, and markers are not counted, so the span runs from
        // the first data batch to the last.
        if (received++ == 0) first = now;
        last = now;
      }
    }
    link.report("received", static_cast<double>(received));
    link.report("seconds", static_cast<double>(last - first) / 1e9);
  });
  const std::uint16_t port = receive_port(receiver.link(), limit);
  Child sender("udp sender", [&](Link& link) {
    Fd fd = udp_bind();
    set_buffers(fd, kSocketBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      throw std::system_error(errno, std::generic_category(), "connect");
    Batch batch;
    for (auto& p : batch.payloads) p.fill(kData);
    std::uint64_t sent = 0;
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(plan.datagram_time.count()) * 1'000'000u;
    while (monotonic_ns() < deadline) {
      const int n = ::sendmmsg(fd.get(), batch.headers.data(), kBatch, 0);
      if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "sendmmsg");
      // sendmmsg may accept part of a batch, so the count grows by n rather than by kBatch.
      sent += static_cast<std::uint64_t>(n);
    }
    // The receiver drains what it has queued before it reads the end marker; repeat the marker in
    // case one is dropped.
    batch.payloads[0][0] = kEnd;
    for (int i = 0; i < 20; ++i) {
      ::sendmmsg(fd.get(), batch.headers.data(), 1, 0);
      std::this_thread::sleep_for(5ms);
    }
    link.report("sent", static_cast<double>(sent));
  });
  const Metrics s = sender.finish(limit);
  const Metrics r = receiver.finish(limit);
  const double received = r.at("received");
  // For example, 1000 sent and 900 received over 0.5 s give 1800 per second and a loss share of
  // 0.1.
  return {{"delivered_per_s", received / r.at("seconds")}, {"loss_share", 1.0 - received / s.at("sent")}};
}

}  // namespace nq::bench
