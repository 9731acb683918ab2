#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace nq::transport {

// What one flush of a connection writes its packets into, and the batches that describe them.
struct SendScratch {
  std::vector<std::uint8_t> bytes;
  std::vector<OutgoingDatagram> batches;
  std::vector<SocketAddress> destinations;
};

// Scratch lent to a connection for one flush at a time, so that send memory follows the number
// of connections sending at that moment rather than the number open. One per endpoint; its lock
// is taken last and held for a vector move only.
class SendScratchPool {
 public:
  SendScratchPool() { idle_.reserve(kMaxIdle); }

  std::unique_ptr<SendScratch> take();
  void give(std::unique_ptr<SendScratch> scratch) noexcept;

 private:
  // More than the threads that flush at once: a warm pool allocates nothing.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SendScratch>> idle_;
};

}  // namespace nq::transport
