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
  std::future<bool> push_data(std::uint8_t marker, std::shared_ptr<StreamEntry> stream = nullptr) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto executor = (*inner_->runtime.lock())->executor();
    asio::co_spawn(
        executor,
        [inner = inner_, connection = connection_, stream, marker, done]() -> asio::awaitable<void> {
          done->set_value(co_await push_datagram(inner, connection, stream, marker));
        },
        [](std::exception_ptr) {});
    return result;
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
};

TEST_F(EventQueueTest, FullQueueHoldsDataBackWithoutLosingItOrLifecycleEvents) {
  // One producer, so the order in the queue is the order of the pushes.
  std::vector<std::future<bool>> pushes;
  for (int i = 0; i < 4096; ++i) {
    pushes.push_back(push_data(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(pushes.back().get());
  }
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
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(push_data(1).get());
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
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(push_data(1).get());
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
