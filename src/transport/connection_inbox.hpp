// Datagrams received for one connection that another turn will process: held in place in a receive
// batch lent by the receive loop, or else copied in batch by batch; processed by one drainer at a
// time in the order they came, bounded in bytes. The drainer works on one side of a double buffer
// while new batches fill the other, so the receiving thread never waits for decryption.
// Thread-safe; its lock is a leaf (lending only touches the loan's counter).
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transport/receive_batch_pool.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

// One received datagram on its way to a connection.
struct Arrival {
  std::span<const std::uint8_t> data;
  const SocketAddress* source;
};

class ConnectionInbox {
 public:
  explicit ConnectionInbox(std::size_t capacity) noexcept : capacity_(capacity) {}
  ConnectionInbox(const ConnectionInbox&) = delete;
  ConnectionInbox& operator=(const ConnectionInbox&) = delete;

  enum class Offer {
    Process,  // the caller processes the batch itself
    Queued,   // a drain under way takes it in order
    Drain,    // queued; the caller posts a drain to the drainer it offered
    Dropped,  // the inbox is full while a drain is under way: the batch is lost, as a full socket
              // buffer would lose it (processed ahead of the queue, it would look like their loss)
  };
  // `bytes`: the batch's size. `drainer`: where a drain would run when this batch should not be
  // processed by the caller. Without one, and with no drain under way, the caller processes it.
  // `lender`: the pool of the receive batch `arrivals` lie in, asked for a loan when the batch is
  // queued; without one, or when it has none to lend, the datagrams are copied.
  Offer offer(std::span<const Arrival> arrivals, std::size_t bytes, std::optional<asio::any_io_executor> drainer,
              ReceiveBatchPool* lender = nullptr);

  // A drainer's turn: the next datagrams queued, in order, at most `max_bytes` of them (but at
  // least one), in `arrivals`, valid until the next turn begins; what comes meanwhile waits for
  // later turns. Short turns let the drainer's thread go back to its other work (the endpoint's
  // receive loop, say) between them. False once caught up: the drain is over. `drainer`: where the
  // next turn runs.
  bool begin_turn(std::vector<Arrival>& arrivals, asio::any_io_executor& drainer, std::size_t max_bytes);
  static constexpr std::size_t kWholeTurn = SIZE_MAX;  // a turn that takes everything queued

  // Lets buffers grown past `kept` bytes go, unless a drain is under way.
  void release_if_quiet(std::size_t kept);

 private:
  struct Entry {
    const std::uint8_t* lent;  // in a lent batch; nullptr: copied, at `offset` in the side's bytes
    std::size_t offset;
    std::size_t length;
    SocketAddress source;
  };

  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;  // guarded by mutex_, as everything down to the drainer's side
  std::vector<Entry> entries_;
  std::vector<BatchLoan> loans_;
  std::size_t queued_bytes_ = 0;  // copied and lent
  bool draining_ = false;
  asio::any_io_executor drain_executor_;
  // The drainer's side of the double buffer, touched by the drainer only: taken turn by turn,
  // from drain_next_ on.
  std::vector<std::uint8_t> drain_bytes_;
  std::vector<Entry> drain_entries_;
  std::vector<BatchLoan> drain_loans_;
  std::size_t drain_next_ = 0;
  asio::any_io_executor drain_to_;
};

}  // namespace nq::transport
