// The connection engine's datagrams: received ones queued for the reader, the size limit it
// publishes, and sending through a flush of their own.
#include "transport/connection_core.hpp"

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include "transport/connection_internals.hpp"

namespace nq::transport {

using namespace connection_detail;

void ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  if (!params_->datagram_receive_buffer_size) return;
  data_received_ = true;
  std::vector<std::uint8_t> datagram(data.begin(), data.end());
  {
    std::lock_guard lock(datagrams_in_mutex_);
    datagrams_in_.push(std::move(datagram));
  }
  datagram_wakers_.wake_all();
}


void ConnectionCore::subscribe_datagrams(std::weak_ptr<async::Waker> waker) {
  datagram_wakers_.add(std::move(waker));
}

std::optional<std::size_t> ConnectionCore::datagram_limit_locked() const {
  if (!session_ || !established_ || params_->datagram_send_buffer_size == 0) return std::nullopt;
  const std::uint64_t frame_limit = session_->peer_datagram_frame_limit();
  if (frame_limit == 0) return std::nullopt;
  // Room for the DATAGRAM frame in a packet of the path's size, and in the peer's frame limit; the
  // frame is its type, a length and the payload (ngtcp2 re-reads the path size as it grows).
  const std::size_t overhead = kShortHeaderFixed + session_->destination_id_length() + kDatagramSlack;
  const std::size_t path = session_->path_max_udp_payload();
  const std::uint64_t room = std::min<std::uint64_t>(path > overhead ? path - overhead : 0, frame_limit);
  const std::uint64_t frame_overhead = 1 + varint_length(room);
  return static_cast<std::size_t>(room > frame_overhead ? room - frame_overhead : 0);
}

void ConnectionCore::publish_datagram_limit_locked() {
  const auto limit = datagram_limit_locked();
  datagram_limit_.store(limit ? *limit + 1 : 0, std::memory_order_release);
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  const std::size_t published = datagram_limit_.load(std::memory_order_acquire);
  if (published == 0) return std::nullopt;
  return published - 1;
}

// The queue is closed in the same step of the engine that records the connection's end, so a
// datagram is either refused with that end or queued before it (and dropped with the queue).
DatagramSendResult ConnectionCore::send_datagram(std::vector<std::uint8_t> payload) {
  auto lost = [&] { return DatagramSendResult{DatagramSendResult::Kind::Lost, 0, datagrams_out_.closed_reason()}; };
  if (datagrams_out_.closed()) return lost();
  if (params_->datagram_send_buffer_size == 0) return {DatagramSendResult::Kind::Disabled, 0, std::nullopt};
  const auto limit = max_datagram_size();
  if (!limit) return {DatagramSendResult::Kind::Unsupported, 0, std::nullopt};
  if (payload.size() > *limit) return {DatagramSendResult::Kind::TooLarge, *limit, std::nullopt};
  if (!datagrams_out_.push(std::move(payload))) return lost();
  request_datagram_flush();
  return {DatagramSendResult::Kind::Ok, *limit, std::nullopt};
}

// One flush is posted for any number of datagrams queued before it runs. Asked for by a worker,
// it runs after the caller's current handler, on that worker, as other flushes do.
void ConnectionCore::request_datagram_flush() {
  if (datagram_flush_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::defer(executor_, [self = shared_from_this()] { self->run_datagram_flush(); });
}

// Clearing the flag first (an exchange, which orders this after every push that saw it set) lets a
// datagram queued from here on post a flush of its own.
void ConnectionCore::run_datagram_flush() {
  datagram_flush_posted_.exchange(false, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  if (!flush_posted_) flush(lock);  // a flush already posted sends the datagram too
}

const std::vector<std::uint8_t>* ConnectionCore::next_datagram_locked() {
  if (!next_datagram_ && !datagrams_out_.empty()) next_datagram_ = datagrams_out_.pop();
  return next_datagram_ ? &*next_datagram_ : nullptr;
}

TryResult<std::vector<std::uint8_t>> ConnectionCore::try_recv_datagram() {
  {
    std::lock_guard queue(datagrams_in_mutex_);
    if (auto datagram = datagrams_in_.pop()) return std::move(*datagram);
  }
  // Empty: whether the connection has ended is known under the main lock, and a datagram that
  // arrived meanwhile still comes before the end.
  std::lock_guard lock(mutex_);
  std::lock_guard queue(datagrams_in_mutex_);
  if (auto datagram = datagrams_in_.pop()) return std::move(*datagram);
  if (closed_) return *closed_;
  return WouldBlock{};
}


asio::awaitable<TryResult<std::vector<std::uint8_t>>> ConnectionCore::recv_datagram() {
  co_return co_await poll_until_ready([this] { return try_recv_datagram(); },
                                      [this](const std::shared_ptr<async::Waker>& w) {
                                        subscribe_datagrams(w);
                                        subscribe(w);
                                      });
}

}  // namespace nq::transport
