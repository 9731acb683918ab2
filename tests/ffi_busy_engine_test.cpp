// Host calls never wait behind network work: while a worker holds a connection's engine lock in the
// middle of a receive batch, closing, sending datagrams and asking their size limit return at once
// with their usual results, and the engine takes the work up once it is free.
//
// The worker is held deterministically: an allocation trap stops the one allocation the engine
// makes for a received datagram of a chosen size, inside the receive batch, with the lock held.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "allocation_trap.hpp"
#include "capi_events.hpp"
#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::Identity;
using namespace capi_events;

// The size of the datagram whose arrival holds the engine; no other allocation of a worker has it.
constexpr std::size_t kHoldingDatagram = 1111;
constexpr auto kLimit = 10s;

class BusyEngine : public ::testing::Test {
 protected:
  void SetUp() override { open_pair(); }
  void TearDown() override { close_pair(); }

  // A host with a listening endpoint and a peer connected to it, each in a runtime of its own.
  void open_pair() {
    ASSERT_EQ(norvane_quic_runtime_open(&host_), 0);
    ASSERT_EQ(norvane_quic_runtime_open(&peer_), 0);
    host_ep_ = reliability::open_endpoint(host_, host_id_, true, &host_address_);
    peer_ep_ = reliability::open_endpoint(peer_, peer_id_, false);
    ASSERT_EQ(norvane_quic_connection_open(peer_, peer_ep_, host_address_.c_str(), nullptr, host_id_.id, &peer_conn_),
              0);
    ASSERT_TRUE(wait_event(peer_, [&](const Event& e) {
      return e.ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED && e.ev.connection_id == peer_conn_;
    }));
    const auto accepted =
        wait_event(host_, [](const Event& e) { return e.ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED; });
    ASSERT_TRUE(accepted);
    host_conn_ = accepted->ev.connection_id;
  }

  void close_pair() {
    allocation_trap::release();
    norvane_quic_runtime_close(peer_);
    norvane_quic_runtime_close(host_);
    peer_ = host_ = nullptr;
  }

  // Has the peer send the datagram whose arrival holds the host's engine, and waits until it does.
  void hold_host_engine() {
    const int sprung = allocation_trap::sprung();
    allocation_trap::arm(allocation_trap::Action::Hold, kHoldingDatagram);
    const std::vector<uint8_t> datagram(kHoldingDatagram, 0x5A);
    ASSERT_EQ(norvane_quic_connection_send_datagram(peer_, peer_conn_, datagram.data(),
                                                    static_cast<int32_t>(datagram.size())),
              0);
    ASSERT_TRUE(allocation_trap::wait_holding(kLimit)) << "the host's engine never received the datagram";
    EXPECT_EQ(allocation_trap::sprung(), sprung + 1);
  }

  // Runs `calls` on another thread and answers whether it finished while the engine was held.
  static bool completes_while_held(const std::function<void()>& calls) {
    auto done = std::async(std::launch::async, calls);
    const bool finished = done.wait_for(kLimit) == std::future_status::ready && allocation_trap::holding();
    allocation_trap::release();
    done.get();
    return finished;
  }

  Identity host_id_, peer_id_;
  std::string host_address_;
  NorvaneQuicRuntime* host_ = nullptr;
  NorvaneQuicRuntime* peer_ = nullptr;
  uint64_t host_ep_ = 0, peer_ep_ = 0, peer_conn_ = 0, host_conn_ = 0;
};

TEST_F(BusyEngine, DatagramCallsReturnAtOnceWithTheirResultsAndTheDatagramGoesOutAfterwards) {
  hold_host_engine();
  int32_t status_size = 1, status_send = 1, status_oversize = 1, limit = 0;
  std::string oversize_message;
  const bool prompt = completes_while_held([&] {
    status_size = norvane_quic_connection_max_datagram_size(host_, host_conn_, &limit);
    status_send = norvane_quic_connection_send_datagram(host_, host_conn_,
                                                        reinterpret_cast<const uint8_t*>("while busy"), 10);
    const std::vector<uint8_t> oversize(static_cast<std::size_t>(limit) + 1, 1);
    status_oversize = norvane_quic_connection_send_datagram(host_, host_conn_, oversize.data(),
                                                            static_cast<int32_t>(oversize.size()));
    oversize_message = last_error(host_);
  });
  EXPECT_TRUE(prompt) << "the datagram calls waited for the engine";
  EXPECT_EQ(status_size, 0);
  EXPECT_GE(limit, static_cast<int32_t>(kHoldingDatagram));
  EXPECT_EQ(status_send, 0);
  EXPECT_EQ(status_oversize, -2);
  EXPECT_EQ(oversize_message, "RFC 9221 datagram payload (" + std::to_string(limit + 1) +
                                  " bytes) exceeds max_datagram_size (" + std::to_string(limit) + " bytes)");

  // Once free, the engine sends what was queued, and the held batch goes on.
  EXPECT_TRUE(wait_event(peer_, [](const Event& e) {
    return e.ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED && e.payload == "while busy";
  }));
  EXPECT_TRUE(wait_event(host_, [&](const Event& e) {
    return e.ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED && e.payload.size() == kHoldingDatagram;
  }));
}

TEST_F(BusyEngine, ClosesReturnAtOnceAndReportTheirEnds) {
  // A connection's close reaches the peer once the engine is free.
  hold_host_engine();
  std::vector<Event> reported;
  bool prompt = completes_while_held([&] {
    norvane_quic_connection_close(host_, host_conn_, 7, "bye");
    reported = take_ready_events(host_);
  });
  EXPECT_TRUE(prompt) << "the connection close waited for the engine";
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(reported[0].ev.code, 7u);
  EXPECT_EQ(reported[0].payload, "bye");
  const auto closed = wait_event(peer_, [&](const Event& e) {
    return e.ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED && e.ev.connection_id == peer_conn_;
  });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ev.code, 7u);
  EXPECT_EQ(closed->payload, "bye");

  // An endpoint's close gives its port back at once, having waited only briefly for the busy
  // connection (whose close cannot go out through the closed socket afterwards: that peer ends by
  // its idle timeout).
  close_pair();
  open_pair();
  hold_host_engine();
  uint64_t rebound = 0;
  prompt = completes_while_held([&] {
    norvane_quic_endpoint_close(host_, host_ep_);
    reported = take_ready_events(host_);
    uint16_t port = 0;
    EXPECT_EQ(norvane_quic_endpoint_open(host_, host_address_.c_str(), host_id_.seed, true,
                                         NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0, &rebound, &port, nullptr),
              0);
  });
  EXPECT_TRUE(prompt) << "the endpoint close waited for the engine";
  EXPECT_NE(rebound, 0u);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(reported[0].ev.code, 0u);
  EXPECT_EQ(reported[0].payload, "endpoint closed");
  EXPECT_EQ(reported[1].ev.kind, NORVANE_QUIC_EVENT_ENDPOINT_CLOSED);
  EXPECT_TRUE(take_ready_events(host_).empty());
}

}  // namespace
