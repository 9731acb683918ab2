// The C++ header against the shared library, as a C++ host uses it: owners, typed events, errors.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <variant>

#include "norvane_quic.hpp"

namespace nq = norvane_quic;
using namespace std::chrono_literals;

namespace {

// Events taken from the runtime and not yet asked for, so that waiting for one kind loses none of
// another.
struct Events {
  // Held by reference, so the runtime must outlive this struct.
  nq::Runtime& rt;
  // Oldest first. An event stays here until some wait matches it.
  std::vector<nq::Event> backlog;

  // The first event of type T satisfying `match`, from the backlog or the runtime.
  template <class T, class Match>
  std::optional<T> wait_for(Match match) {
    // The backlog comes first because an event already taken from the runtime will not be
    // delivered again. Passed-over events of type T are shown to match once more here, so a match
    // with side effects must filter by id.
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      if (auto* hit = std::get_if<T>(&*it); hit != nullptr && match(*hit)) {
        // Moved out before the erase, which destroys the element that hit points into.
        T found = std::move(*hit);
        backlog.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short waits let the loop recheck the deadline, so a quiet runtime overruns the 10 seconds
      // by about 100 ms at most.
      auto event = rt.next_event(100ms);
      if (!event) continue;
      if (auto* hit = std::get_if<T>(&*event); hit != nullptr && match(*hit)) return std::move(*hit);
      // This also keeps events of type T that match refused, not just those of other types.
      backlog.push_back(std::move(*event));
    }
    return std::nullopt;
  }
};

// Only a view: the text must outlive the call that uses the result, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CppHeader, StatusTableMatchesTheCConstants) {
  std::set<std::int32_t> values;
  for (const auto& info : nq::kStatuses) {
    // insert reports false in second for a value already present, so two statuses sharing a number
    // fail here.
    EXPECT_TRUE(values.insert(info.value).second) << info.name;
    // rfind from position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(info.name.rfind("NORVANE_QUIC_", 0), 0u);
    EXPECT_FALSE(info.meaning.empty());
  }
  EXPECT_EQ(static_cast<std::int32_t>(nq::Status::ERR_QUEUE_FULL), NORVANE_QUIC_ERR_QUEUE_FULL);
  EXPECT_EQ(nq::status_info(NORVANE_QUIC_ERR_INTERNAL)->name, "NORVANE_QUIC_ERR_INTERNAL");
  EXPECT_EQ(nq::status_info(12345), nullptr);
  const nq::Error error(NORVANE_QUIC_ERR_BIND, "address in use");
  EXPECT_EQ(error.status(), NORVANE_QUIC_ERR_BIND);
  EXPECT_STREQ(error.what(), "NORVANE_QUIC_ERR_BIND: address in use");
  // With an empty message, what() must still begin with the status name and colon; whatever
  // follows is left open.
  EXPECT_EQ(std::string(nq::Error(-3, "").what()).find("NORVANE_QUIC_ERR_QUEUE_FULL: "), 0u);
}

TEST(CppHeader, IdentitiesAndTheirTextForm) {
  const nq::Seed seed = nq::Seed::generate();
  const nq::Identity a = nq::identity_of(seed);
  const nq::Identity b = nq::identity_of(nq::Seed::from_bytes(seed.bytes()));
  EXPECT_EQ(a.peer_id, b.peer_id);
  const std::string hex = nq::to_hex(a.peer_id);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(nq::peer_id_from_hex(hex), a.peer_id);
  // 63 digits: refused for its length alone.
  EXPECT_EQ(nq::peer_id_from_hex(hex.substr(1)), std::nullopt);
  // The right length, 64, but g is not a hex digit.
  EXPECT_EQ(nq::peer_id_from_hex(std::string(63, '0') + "g"), std::nullopt);
}

TEST(CppHeader, TwoPeersExchangeDatagramsAndAStreamAndClose) {
  // One runtime carries both peers, so their events arrive mixed in one queue and each wait tells
  // them apart by id. Declared first, it is destroyed after the handles below.
  nq::Runtime rt = nq::Runtime::open();
  const nq::Seed server_seed = nq::Seed::generate(), client_seed = nq::Seed::generate();
  const nq::Identity server_id = nq::identity_of(server_seed), client_id = nq::identity_of(client_seed);
  // Port 0 lets the system choose a free port, which connect below reads back through port().
  nq::Endpoint server =
      rt.open_endpoint(server_seed, {.bind = "127.0.0.1:0", .accept_inbound = true, .allowed = {client_id.peer_id}});
  nq::Endpoint client = rt.open_endpoint(client_seed, {.bind = "127.0.0.1:0", .allow_any = true});
  ASSERT_NE(server.port(), 0);

  Events events{rt, {}};
  nq::Connection out = client.connect("127.0.0.1:" + std::to_string(server.port()), server_id.peer_id);
  auto established = events.wait_for<nq::ConnectionEstablished>([&](auto& e) { return e.connection == out.id(); });
  ASSERT_TRUE(established);
  EXPECT_EQ(established->peer_id, server_id.peer_id);
  EXPECT_EQ(established->public_key, server_id.public_key);
  auto accepted = events.wait_for<nq::ConnectionAccepted>([&](auto& e) { return e.endpoint == server.id(); });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer_id, client_id.peer_id);
  // The event carries only an id; adopting it gives the accepted connection an owner.
  nq::Connection in = rt.adopt_connection(accepted->connection);

  EXPECT_GT(out.max_datagram_size(), 1000u);
  out.send_datagram(bytes("ping"));
  auto datagram = events.wait_for<nq::DatagramReceived>([&](auto& e) { return e.connection == in.id(); });
  ASSERT_TRUE(datagram);
  EXPECT_EQ(std::string(datagram->data.begin(), datagram->data.end()), "ping");

  // A stream each way: the payloads arrive whole, through next_event's sized second read.
  const std::string message(100000, 'x');
  nq::Stream stream = out.open_stream();
  ASSERT_TRUE(stream.send(message, true));
  auto opened = events.wait_for<nq::StreamOpened>([&](auto& e) { return e.connection == in.id(); });
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->unidirectional);
  const std::uint64_t inbound = opened->stream;
  std::string received;
  // The match gathers data as it filters: each chunk of this stream is appended, and only the one
  // with fin ends the wait. The earlier chunks then remain in the backlog.
  ASSERT_TRUE(events.wait_for<nq::StreamData>([&](auto& e) {
    if (e.stream != inbound) return false;
    received.append(e.data.begin(), e.data.end());
    return e.fin;
  }));
  EXPECT_EQ(received, message);
  nq::Stream reply = rt.adopt_stream(inbound);
  ASSERT_TRUE(reply.send("pong", true));
  std::string answer;
  // The backlog still holds chunks of the 100000-byte message, so the stream check is what keeps
  // them out of answer.
  ASSERT_TRUE(events.wait_for<nq::StreamData>([&](auto& e) {
    if (e.stream != stream.id()) return false;
    answer.append(e.data.begin(), e.data.end());
    return e.fin;
  }));
  EXPECT_EQ(answer, "pong");

  in.close(42, "bye from the server");
  EXPECT_FALSE(in);
  auto closed = events.wait_for<nq::ConnectionClosed>([&](auto& e) { return e.connection == out.id(); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 42u);
  EXPECT_EQ(closed->reason, "bye from the server");
  EXPECT_EQ(closed->peer_id, server_id.peer_id);

  // The endpoint's owner closes it when it goes.
  const std::uint64_t server_endpoint = server.id();
  server = nq::Endpoint();
  EXPECT_TRUE(events.wait_for<nq::EndpointClosed>([&](auto& e) { return e.endpoint == server_endpoint; }));
}

TEST(CppHeader, FailuresThrowWithStatusAndMessage) {
  nq::Runtime rt = nq::Runtime::open();
  const nq::Seed seed = nq::Seed::generate();
  try {
    rt.open_endpoint(seed, {.bind = "not an address"});
    FAIL() << "no error";
  } catch (const nq::Error& error) {
    EXPECT_EQ(error.status(), NORVANE_QUIC_ERR_INVALID_VALUE);
    EXPECT_FALSE(error.message().empty());
    EXPECT_NE(std::string(error.what()).find(error.message()), std::string::npos);
  }
  nq::Endpoint endpoint = rt.open_endpoint(seed, {.bind = "127.0.0.1:0", .allow_any = true});
  try {
    // The failure is thrown by connect itself, not reported later as an event.
    endpoint.connect("localhost:1");
    FAIL() << "no error";
  } catch (const nq::Error& error) {
    EXPECT_EQ(error.status(), NORVANE_QUIC_ERR_INVALID_VALUE);
    EXPECT_FALSE(error.message().empty());
  }
  // Adopting does not check the id; an unknown one fails only when it is used.
  nq::Connection unknown = rt.adopt_connection(999999);
  try {
    unknown.send_datagram(bytes("x"));
    FAIL() << "no error";
  } catch (const nq::Error& error) {
    EXPECT_EQ(error.status(), NORVANE_QUIC_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(error.message().empty());
  }
  // endpoint and unknown are still alive here, so their destructors run after the runtime has
  // closed.
  rt.close();
  EXPECT_EQ(rt.native(), nullptr);
  EXPECT_THROW(rt.next_event(0ms), nq::Error);
}

}  // namespace
