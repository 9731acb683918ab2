// A background task that fails (an exception, here an allocation that fails) still reports its
// object's one end event, as an internal failure, and the rest of the runtime keeps working.
//
// The failures are placed with an allocation trap on sizes that only the failing step allocates:
// the text of a peer's close reason of a chosen length (made while a connection's task reports its
// end), and the copy an endpoint's receive loop keeps of a client's first datagram.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_trap.hpp"
#include "capi_events.hpp"
#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace capi_events;
using reliability::Identity;

// A peer's close reason this long is decoded into a text of this length plus its terminator.
constexpr std::size_t kReasonLength = 777;
// A client's first datagram of this size is kept whole by the endpoint that receives it.
constexpr std::size_t kInitialSize = 1234;

bool is_kind(const Event& e, uint32_t kind, uint64_t connection = 0) {
  return e.ev.kind == kind && (connection == 0 || e.ev.connection_id == connection);
}

// Host and peer in runtimes of their own; the peer connects to the host's listening endpoint, or
// the other way round.
class TaskFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(norvane_quic_runtime_open(&host_), 0);
    ASSERT_EQ(norvane_quic_runtime_open(&peer_), 0);
  }
  void TearDown() override {
    allocation_trap::release();
    norvane_quic_runtime_close(peer_);
    norvane_quic_runtime_close(host_);
  }

  struct Pair {
    uint64_t host_ep = 0, host_conn = 0, peer_ep = 0, peer_conn = 0;
    std::string host_address;
  };

  // host_dials false: the peer dials the host's listening endpoint (the host's handshake task
  // drives the connection); true: the host dials (its connect task drives it).
  Pair connect(bool host_dials) {
    Pair p;
    std::string& host_address = p.host_address;
    std::string peer_address;
    p.host_ep = reliability::open_endpoint(host_, host_id_, !host_dials, &host_address);
    p.peer_ep = reliability::open_endpoint(peer_, peer_id_, host_dials, &peer_address);
    NorvaneQuicRuntime* dialer = host_dials ? host_ : peer_;
    NorvaneQuicRuntime* listener = host_dials ? peer_ : host_;
    const Identity& target = host_dials ? peer_id_ : host_id_;
    uint64_t dialed = 0;
    EXPECT_EQ(norvane_quic_connection_open(dialer, host_dials ? p.host_ep : p.peer_ep,
                                           (host_dials ? peer_address : host_address).c_str(), nullptr, target.id,
                                           &dialed),
              0);
    const auto established = wait_event(dialer, [&](const Event& e) {
      return is_kind(e, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED, dialed);
    });
    const auto accepted =
        wait_event(listener, [](const Event& e) { return is_kind(e, NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED); });
    EXPECT_TRUE(established && accepted);
    if (!established || !accepted) return p;
    (host_dials ? p.host_conn : p.peer_conn) = dialed;
    (host_dials ? p.peer_conn : p.host_conn) = accepted->ev.connection_id;
    return p;
  }

  // A fresh connection of the host carries a datagram both ways.
  void expect_runtime_still_works() {
    const Pair p = connect(false);
    ASSERT_NE(p.host_conn, 0u);
    ASSERT_EQ(norvane_quic_connection_send_datagram(peer_, p.peer_conn, reinterpret_cast<const uint8_t*>("ping"), 4),
              0);
    EXPECT_TRUE(wait_event(host_, [&](const Event& e) {
      return is_kind(e, NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, p.host_conn) && e.payload == "ping";
    }));
    ASSERT_EQ(norvane_quic_connection_send_datagram(host_, p.host_conn, reinterpret_cast<const uint8_t*>("pong"), 4),
              0);
    EXPECT_TRUE(wait_event(peer_, [&](const Event& e) {
      return is_kind(e, NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, p.peer_conn) && e.payload == "pong";
    }));
  }

  // Every ConnectionClosed and EndpointClosed the host reports until nothing has come for a while.
  std::vector<Event> host_ends() {
    std::vector<Event> ends;
    while (auto e = wait_event(
               host_,
               [](const Event& e) {
                 return e.ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED ||
                        e.ev.kind == NORVANE_QUIC_EVENT_ENDPOINT_CLOSED;
               },
               500ms))
      ends.push_back(*e);
    return ends;
  }

  Identity host_id_, peer_id_;
  NorvaneQuicRuntime* host_ = nullptr;
  NorvaneQuicRuntime* peer_ = nullptr;
};

TEST_F(TaskFailure, AConnectionWhoseTaskFailsIsReportedClosedOnceAndTheRuntimeGoesOn) {
  for (const bool host_dials : {false, true}) {
    SCOPED_TRACE(host_dials ? "driven by the connect task" : "driven by the handshake task");
    const Pair p = connect(host_dials);
    ASSERT_NE(p.host_conn, 0u);
    // The host's task fails while it turns the peer's close into the host's event.
    const int sprung = allocation_trap::sprung();
    allocation_trap::arm(allocation_trap::Action::Fail, kReasonLength + 1);
    const std::string reason(kReasonLength, 'r');
    norvane_quic_connection_close(peer_, p.peer_conn, 5, reason.c_str());

    const auto ends = host_ends();
    EXPECT_EQ(allocation_trap::sprung(), sprung + 1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(ends[0].ev.connection_id, p.host_conn);
    EXPECT_EQ(ends[0].ev.code, 1u);
    EXPECT_EQ(ends[0].payload, "internal failure");
    // The connection is gone from the registry, as after any end.
    EXPECT_EQ(norvane_quic_connection_send_datagram(host_, p.host_conn, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    expect_runtime_still_works();
    norvane_quic_endpoint_close(host_, p.host_ep);
    norvane_quic_endpoint_close(peer_, p.peer_ep);
    take_ready_events(host_);
    take_ready_events(peer_);
  }
}

// A datagram that an endpoint takes for a client's first Initial: long header, version 1, IDs of
// 8 bytes, no token, the rest of `size` bytes as its protected payload.
std::vector<uint8_t> forged_initial(std::size_t size) {
  std::vector<uint8_t> d;
  d.push_back(0xC0);  // long header, fixed bit, Initial, 1-byte packet number
  for (uint8_t b : {0, 0, 0, 1}) d.push_back(b);
  d.push_back(8);
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(0xD0 + i));
  d.push_back(8);
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(0x50 + i));
  d.push_back(0);  // token length
  const std::size_t rest = size - d.size() - 2;
  d.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
  d.push_back(static_cast<uint8_t>(rest & 0xff));
  d.resize(size, 0x11);
  return d;
}

// Sends `datagram` from a plain UDP socket to a "127.0.0.1:port" address.
void send_udp(const std::string& address, const std::vector<uint8_t>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
  ::close(fd);
}

TEST_F(TaskFailure, AnEndpointWhoseReceiveLoopFailsReportsItsConnectionsAndItsEnd) {
  const Pair p = connect(false);
  ASSERT_NE(p.host_conn, 0u);
  const int sprung = allocation_trap::sprung();
  allocation_trap::arm(allocation_trap::Action::Fail, kInitialSize);
  send_udp(p.host_address, forged_initial(kInitialSize));

  // The connection ends as an internal failure, then the endpoint: once each.
  const auto ends = host_ends();
  EXPECT_EQ(allocation_trap::sprung(), sprung + 1);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(ends[0].ev.connection_id, p.host_conn);
  EXPECT_EQ(ends[0].ev.code, 1u);
  EXPECT_EQ(ends[0].payload, "internal failure");
  EXPECT_EQ(ends[1].ev.kind, NORVANE_QUIC_EVENT_ENDPOINT_CLOSED);
  EXPECT_EQ(ends[1].ev.endpoint_id, p.host_ep);
  // The peer is told, rather than left to time out.
  const auto closed = wait_event(peer_, [&](const Event& e) {
    return is_kind(e, NORVANE_QUIC_EVENT_CONNECTION_CLOSED, p.peer_conn);
  });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ev.code, 1u);  // INTERNAL_ERROR
  expect_runtime_still_works();
}

}  // namespace
