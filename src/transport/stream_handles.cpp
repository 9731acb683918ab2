/*
 * Gives the user move-only handles that forward stream operations to the shared ConnectionCore by
 * stream ID. The awaitable operations are loops over the try_ calls that sleep on a waker whenever
 * nothing can be done yet. Destroying or overwriting a handle tells the connection that the user
 * is done with that end. A StreamSlot refers to its connection weakly, so holding a slot doesn't
 * keep the connection open as a stream handle does.
 */
#include "transport/stream_handles.hpp"

#include <utility>

#include "transport/connection_core.hpp"

namespace nq::transport {

SendStream::SendStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id) noexcept
    : connection_(std::move(connection)), id_(id) {}

// Moving empties the other handle's connection_, and that null pointer marks it as released. Its
// copied id_ has no effect, since release and the operations check connection_ first.
SendStream::SendStream(SendStream&& other) noexcept : connection_(std::move(other.connection_)), id_(other.id_) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far must be released before id_ is overwritten, or the connection would
    // never hear that this handle let go of it. The self-check above keeps a self-assignment from
    // releasing its own stream.
    release();
    connection_ = std::move(other.connection_);
    id_ = other.id_;
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Runs from the destructor and must not throw, so exceptions end here. connection_ is reset only
// after the call, which keeps the connection alive while release_send runs, and makes a second
// release do nothing.
void SendStream::release() noexcept {
  if (!connection_) return;
  try {
    connection_->release_send(id_);
  } catch (...) {
    // Only memory exhaustion gets here; the stream then ends with its connection.
  }
  connection_.reset();
}

WriteResult SendStream::try_write(const SharedBytes& data, std::size_t offset) {
  if (!connection_) return {WriteResult::Kind::Failed, 0};
  return connection_->stream_write(id_, data, offset);
}

void SendStream::flush_pending() {
  if (connection_) connection_->flush_pending();
}

void SendStream::finish() {
  if (connection_) connection_->stream_finish(id_);
}

void SendStream::reset(std::uint64_t code) {
  if (connection_) connection_->stream_reset(id_, code);
}

std::optional<StoppedResult> SendStream::try_stopped() {
  if (!connection_) return StoppedResult{StoppedResult::Kind::Failed, 0};
  return connection_->stream_stopped(id_);
}

void SendStream::subscribe(std::weak_ptr<async::Waker> waker) {
  if (connection_) connection_->stream_subscribe(id_, std::move(waker));
}

// The coroutine owns the waker and the stream gets a weak reference, so a subscription doesn't
// outlive the wait. Null or empty data returns true without a single write, even on a moved-from
// handle.
asio::awaitable<bool> SendStream::write_all(SharedBytes data) {
  auto waker = async::Waker::create();
  // Subscribing before the first attempt closes the gap in which room could appear between a
  // would-block result and the subscription, leaving the coroutine asleep.
  subscribe(waker);
  const std::size_t size = data ? data->size() : 0;
  for (std::size_t offset = 0; offset < size;) {
    const WriteResult written = try_write(data, offset);
    switch (written.kind) {
      case WriteResult::Kind::Accepted:
        // A write may take only a prefix: if 4 of 10 bytes are accepted, the next attempt starts
        // at offset 4.
        offset += written.accepted;
        break;
      case WriteResult::Kind::WouldBlock:
        co_await waker->wait();
        break;
      case WriteResult::Kind::Failed:
        co_return false;
    }
  }
  co_return true;
}

asio::awaitable<StoppedResult> SendStream::stopped() {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    // A wake-up is only a hint to look again: the result is absent while the stream is still
    // sending, and the loop then waits once more.
    if (auto result = try_stopped()) co_return *result;
    co_await waker->wait();
  }
}

StreamSlot::StreamSlot(std::weak_ptr<ConnectionCore> connection, std::int64_t id) noexcept
    : connection_(std::move(connection)), id_(id) {}

// The source's ID becomes -1, the mark of an empty slot, so that the slot is returned once. Zero
// can't serve as the mark because it is a valid QUIC stream ID.
StreamSlot::StreamSlot(StreamSlot&& other) noexcept
    : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, -1)) {}

StreamSlot& StreamSlot::operator=(StreamSlot&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

StreamSlot::~StreamSlot() { release(); }

void StreamSlot::release() noexcept {
  if (id_ < 0) return;
  // If the connection is already gone there is no limit left to give the slot back to, and only
  // the local state is cleared.
  if (auto connection = connection_.lock()) {
    try {
      connection->return_slot(id_);
    } catch (...) {
      // Only memory exhaustion gets here; the slot then stays taken until the connection ends.
    }
  }
  connection_.reset();
  id_ = -1;
}

RecvStream::RecvStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id, bool holds_slot) noexcept
    : connection_(std::move(connection)), id_(id), holds_slot_(holds_slot) {}

RecvStream::RecvStream(RecvStream&& other) noexcept
    : connection_(std::move(other.connection_)), id_(other.id_), holds_slot_(std::exchange(other.holds_slot_, false)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    holds_slot_ = std::exchange(other.holds_slot_, false);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
  if (!connection_) return;
  try {
    // The exchange hands over the slot along with the stream if this handle still holds it. After
    // take_slot the flag is false, and the StreamSlot returns the slot instead.
    connection_->release_recv(id_, std::exchange(holds_slot_, false));
  } catch (...) {
    // As for SendStream::release.
  }
  connection_.reset();
}

StreamSlot RecvStream::take_slot() noexcept {
  // Clearing the flag while testing it lets a stream yield its slot once; later calls get an empty
  // StreamSlot.
  if (!connection_ || !std::exchange(holds_slot_, false)) return {};
  return StreamSlot(connection_->weak_from_this(), id_);
}

ReadResult RecvStream::try_read(std::span<std::uint8_t> out) {
  if (!connection_) return {ReadResult::Kind::Failed, 0, 0};
  return connection_->stream_read(id_, out);
}

ReadResult RecvStream::try_read_into(std::vector<std::uint8_t>& out, std::size_t max) {
  if (!connection_) return {ReadResult::Kind::Failed, 0, 0};
  return connection_->stream_read_into(id_, out, max);
}

void RecvStream::stop(std::uint64_t code) {
  if (connection_) connection_->stream_stop(id_, code);
}

void RecvStream::subscribe(std::weak_ptr<async::Waker> waker) {
  if (connection_) connection_->stream_subscribe(id_, std::move(waker));
}

// `out` must stay valid until the coroutine finishes, as each attempt after a wake-up writes into
// the same memory. Anything except would-block ends the wait, including Fin, Reset and Failed.
asio::awaitable<ReadResult> RecvStream::read(std::span<std::uint8_t> out) {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    const ReadResult result = try_read(out);
    if (result.kind != ReadResult::Kind::WouldBlock) co_return result;
    co_await waker->wait();
  }
}

}  // namespace nq::transport
