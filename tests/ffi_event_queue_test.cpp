// The event queue's bound and its waiting producers, against a real runtime state.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ffi/connection_entry.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_entry.hpp"

namespace nq {
namespace {

using namespace std::chrono_literals;

// A plain function, so that no coroutine frame has to hold the record.
asio::awaitable<bool> push_datagram(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> connection,
                                    std::shared_ptr<StreamEntry> stream, std::uint8_t marker) {
  return push_data_event(std::move(inner), std::move(connection), std::move(stream), nullptr,
                         make_event(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, 1, 2), Payload{marker});
}

class EventQueueTest : public ::testing::Test {
 protected:
  EventQueueTest()
      : inner_(std::make_shared<RuntimeInner>(async::AsyncRuntime::start(2, "nq-test-worker"))),
        connection_(std::make_shared<ConnectionEntry>()) {
    connection_->endpoint_id = 1;
    connection_->connection_id = 2;
  }

  // Starts a data push on the runtime; the future says whether it was queued.
  std::future<bool> push_data(std::uint8_t marker, std::shared_ptr<StreamEntry> stream = nullptr,
                              std::shared_ptr<ConnectionEntry> connection = nullptr) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto executor = (*inner_->runtime.lock())->executor();
    asio::co_spawn(
        executor,
        [inner = inner_, connection = connection ? connection : connection_, stream, marker,
         done]() -> asio::awaitable<void> {
          done->set_value(co_await push_datagram(inner, connection, stream, marker));
        },
        [](std::exception_ptr) {});
    return result;
  }

  std::shared_ptr<ConnectionEntry> another_connection() {
    auto connection = std::make_shared<ConnectionEntry>();
    connection->endpoint_id = 1;
    connection->connection_id = 100 + others_.size();
    others_.push_back(connection);
    return connection;
  }

  // Fills the runtime's bound with as few connections as their shares allow, connection_ first,
  // one push at a time so that the queue holds them in order (marker i & 0xff for the i-th).
  void fill_runtime() {
    std::shared_ptr<ConnectionEntry> connection = connection_;
    for (std::uint64_t i = 0; i < kMaxPendingDataEvents; ++i) {
      if (i > 0 && i % kMaxConnectionDataEvents == 0) connection = another_connection();
      ASSERT_TRUE(push_data(static_cast<std::uint8_t>(i), nullptr, connection).get());
    }
  }

  std::uint64_t pending_data() { return inner_->events.lock()->pending_data; }

  // Until `count` producers wait for room (or a generous deadline passes).
  bool producers_waiting(std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (inner_->events.lock()->waiting_producers != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  int poll(NorvaneQuicEvent& event, std::uint8_t* payload, int capacity, int timeout_ms = 0) {
    std::uint32_t len = 0;
    return take_next_event(*inner_, timeout_ms, &event, payload, capacity, &len);
  }

  void TearDown() override {
    close_event_queue(*inner_);
    inner_->shutdown.set(true);
    inner_->event_space.notify_all();
    auto runtime = std::move(*inner_->runtime.lock());
    runtime->shutdown(5s);
  }

  std::shared_ptr<RuntimeInner> inner_;
  std::shared_ptr<ConnectionEntry> connection_;
  std::vector<std::shared_ptr<ConnectionEntry>> others_;
};

TEST_F(EventQueueTest, FullQueueHoldsDataBackWithoutLosingItOrLifecycleEvents) {
  // One push at a time, so the order in the queue is the order of the pushes.
  fill_runtime();
  auto held = push_data(0xAB);
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);

  push_lifecycle_event(*inner_, make_event(NORVANE_QUIC_EVENT_CONNECTION_CLOSED, 1, 2), Payload{'x'});

  NorvaneQuicEvent event;
  std::uint8_t payload[8];
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(event.kind, NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED);
  EXPECT_EQ(payload[0], 0);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(held.get());

  // Order: the rest of the first batch, the lifecycle event, then the held datagram.
  for (int i = 1; i < 4096; ++i) {
    ASSERT_EQ(poll(event, payload, sizeof payload), 1);
    ASSERT_EQ(payload[0], static_cast<std::uint8_t>(i));
  }
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(event.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(payload[0], 0xAB);
  EXPECT_EQ(poll(event, payload, sizeof payload), 0);
}

TEST_F(EventQueueTest, WaitingProducersGiveUpWhenTheirOwnerCloses) {
  fill_runtime();
  auto stream = std::make_shared<StreamEntry>();
  stream->connection = connection_;
  auto by_stream = push_data(2, stream);
  auto by_connection = push_data(3);
  EXPECT_EQ(by_stream.wait_for(50ms), std::future_status::timeout);

  stream->close_signal.set(true);
  ASSERT_EQ(by_stream.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(by_stream.get());

  connection_->streams.lock()->closed = true;
  connection_->close_signal.set(true);
  ASSERT_EQ(by_connection.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(by_connection.get());
  EXPECT_FALSE(push_data(4).get());
}

TEST_F(EventQueueTest, RuntimeShutdownReleasesBlockedProducersAndPollers) {
  fill_runtime();
  auto blocked = push_data(2);
  auto poller = std::async(std::launch::async, [&] {
    // Drain everything, then wait without limit until the queue closes.
    NorvaneQuicEvent event;
    std::uint8_t payload[4];
    int delivered = 0;
    while (poll(event, payload, sizeof payload, -1) == 1) ++delivered;
    return delivered;
  });
  std::this_thread::sleep_for(20ms);
  close_event_queue(*inner_);
  inner_->shutdown.set(true);
  inner_->event_space.notify_all();
  ASSERT_EQ(poller.wait_for(5s), std::future_status::ready);
  EXPECT_GE(poller.get(), 4096);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  blocked.get();
  push_lifecycle_event(*inner_, make_event(NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, 1), {});
  EXPECT_TRUE(inner_->events.lock()->queue.empty());
}

TEST_F(EventQueueTest, AConnectionAtItsShareWaitsWhileAnotherStillGetsIn) {
  for (std::uint64_t i = 0; i < kMaxConnectionDataEvents; ++i) ASSERT_TRUE(push_data(1).get());
  auto held = push_data(2);
  ASSERT_TRUE(producers_waiting(1));
  auto other = push_data(3, nullptr, another_connection());
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(pending_data(), kMaxConnectionDataEvents + 1);

  // Taking one of the first connection's events lets its held one in, behind the other's.
  NorvaneQuicEvent event;
  std::uint8_t payload[4];
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(payload[0], 1);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  for (std::uint64_t i = 1; i < kMaxConnectionDataEvents; ++i) ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(payload[0], 3);
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  EXPECT_EQ(payload[0], 2);
}

TEST_F(EventQueueTest, ManyBusyConnectionsSplitTheBoundAndTheFirstRoomGoesToAWaitingNewcomer) {
  fill_runtime();
  // Every connection wants more; so does one that holds nothing yet.
  std::vector<std::future<bool>> busy;
  busy.push_back(push_data(0xB0));
  for (const auto& connection : others_) busy.push_back(push_data(0xB0, nullptr, connection));
  auto newcomer = push_data(0xC0, nullptr, another_connection());
  ASSERT_TRUE(producers_waiting(busy.size() + 1));
  EXPECT_EQ(pending_data(), kMaxPendingDataEvents);

  // Five connections now share the bound; the busy ones are above their part, so the room one
  // poll makes goes to the newcomer, and the bound holds.
  NorvaneQuicEvent event;
  std::uint8_t payload[4];
  ASSERT_EQ(poll(event, payload, sizeof payload), 1);
  ASSERT_EQ(newcomer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(newcomer.get());
  EXPECT_EQ(pending_data(), kMaxPendingDataEvents);
  {
    auto events = inner_->events.lock();
    EXPECT_EQ(events->active_shares, 5u);
    EXPECT_EQ(events->waiting_producers, busy.size());
    EXPECT_EQ(data_share_limit(events->active_shares), kMaxPendingDataEvents / 5);
  }
  for (auto& push : busy) EXPECT_EQ(push.wait_for(0ms), std::future_status::timeout);

  // Draining the queue lets every held event in, and the bookkeeping ends where it began.
  std::size_t delivered = 0;
  while (delivered < kMaxPendingDataEvents + busy.size()) {
    if (poll(event, payload, sizeof payload, 1000) != 1) break;
    ++delivered;
  }
  EXPECT_EQ(delivered, kMaxPendingDataEvents + busy.size());
  for (auto& push : busy) {
    ASSERT_EQ(push.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(push.get());
  }
  EXPECT_EQ(poll(event, payload, sizeof payload), 0);
  auto events = inner_->events.lock();
  EXPECT_EQ(events->pending_data, 0u);
  EXPECT_EQ(events->active_shares, 0u);
  EXPECT_EQ(events->waiting_producers, 0u);
}

TEST(DataShareLimit, IsTheConnectionBoundUntilManyConnectionsSplitTheRuntimeBound) {
  EXPECT_EQ(data_share_limit(1), kMaxConnectionDataEvents);
  EXPECT_EQ(data_share_limit(kMaxPendingDataEvents / kMaxConnectionDataEvents), kMaxConnectionDataEvents);
  EXPECT_EQ(data_share_limit(kMaxPendingDataEvents / kMaxConnectionDataEvents + 1),
            kMaxPendingDataEvents / (kMaxPendingDataEvents / kMaxConnectionDataEvents + 1));
  EXPECT_EQ(data_share_limit(kMaxPendingDataEvents), 1u);
  EXPECT_EQ(data_share_limit(10 * kMaxPendingDataEvents), 1u);
}

TEST_F(EventQueueTest, TooSmallBufferLeavesTheEventInPlace) {
  push_lifecycle_event(*inner_, make_event(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 1, 2), Payload(44, 7));
  NorvaneQuicEvent event{};
  event.kind = 99;
  std::uint8_t payload[44];
  std::uint32_t len = 0;
  EXPECT_EQ(take_next_event(*inner_, 0, &event, payload, 16, &len), 2);
  EXPECT_EQ(len, 44u);
  EXPECT_EQ(event.kind, 99u);
  EXPECT_EQ(take_next_event(*inner_, 0, &event, nullptr, 0, &len), 2);
  EXPECT_EQ(take_next_event(*inner_, 0, &event, payload, 44, &len), 1);
  EXPECT_EQ(event.payload_len, 44u);
  EXPECT_EQ(event.reserved, 0u);
  EXPECT_EQ(payload[43], 7);
}

}  // namespace
}  // namespace nq
