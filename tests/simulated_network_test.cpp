// Two of our endpoints, with real TLS handshakes, joined by the in-memory network of simnet on a
// virtual clock: loss recovery, timers, closing periods, idle timeouts and path size changes run
// through scripted links, deterministically, and seconds of protocol time take milliseconds.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "async/waker.hpp"
#include "simnet/sim_helpers.hpp"
#include "transport/ack_hold.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq::transport {
namespace {

using namespace std::chrono_literals;
using simnet::Address;
using simnet::Bytes;
using simnet::Duration;
using simnet::Ending;
using simnet::LinkScript;
using simnet::Network;
using simnet::path_with;
using simnet::pattern;
using simnet::seconds_of;
using simnet::spawn;
using simnet::Transfer;

const Address kServer{asio::ip::make_address("10.0.0.1"), 4433};
const Address kClient{asio::ip::make_address("10.0.0.2"), 50000};

// A server and a client endpoint on the network and the connection between them.
class SimulatedPair : public simnet::SimulatedPeers {
 public:
  explicit SimulatedPair(std::uint64_t seed = 1, QuicConfig config = {})
      : SimulatedPeers(seed), config_(std::move(config)) {}

  // Both directions get `script`.
  void set_path(const LinkScript& script) {
    net.link(kClient, kServer) = script;
    net.link(kServer, kClient) = script;
  }

  // Opens both endpoints and connects; false when no connection came within `limit`.
  bool connect(Duration limit = 10s) {
    server_endpoint = simnet::open_endpoint(net, kServer, config_);
    client_endpoint = simnet::open_endpoint(net, kClient, config_);
    spawn(net, simnet::accept_one(*server_endpoint, server), failure);
    spawn(net,
          [](QuicEndpoint endpoint, std::optional<QuicConnection>& out) -> asio::awaitable<void> {
            auto connected = co_await endpoint.connect(kServer, "peer.test", std::nullopt);
            if (connected) out = std::move(connected).value();
          }(*client_endpoint, client),
          failure);
    return run_until([&] { return server && client; }, limit);
  }

 private:
  QuicConfig config_;
};

void start_transfer(SimulatedPair& pair, std::shared_ptr<const Bytes> data, Transfer& transfer) {
  simnet::start_transfer(pair.net, *pair.client, *pair.server, std::move(data), transfer, pair.failure);
}

void watch_end(SimulatedPair& pair, const QuicConnection& connection, Ending& ending) {
  simnet::watch_end(pair.net, connection, ending, pair.failure);
}

// --- handshakes ---

TEST(SimulatedNetwork, AHandshakeTakesTwoRoundTripsOfTheLink) {
  SimulatedPair pair;
  LinkScript path;
  path.delay = 25ms;
  pair.set_path(path);
  const Timestamp start = pair.net.now();
  ASSERT_TRUE(pair.connect());
  const double took = seconds_of(pair.net.now() - start);
  std::printf("handshake over a 50 ms round trip: %.3f s\n", took);
  // The client knows the server once the first answer is in (one round trip); the server, once
  // the client's Finished arrives (half a round trip later).
  EXPECT_GE(took, 0.075);
  EXPECT_LT(took, 0.2);
}

TEST(SimulatedNetwork, AHandshakeCompletesThroughHeavyLossOfItsPackets) {
  SimulatedPair pair(7);
  LinkScript path;
  path.delay = 10ms;
  // Every other packet of the first twenty on each side is lost: Initials, Handshakes, their
  // retransmissions.
  path.drop = [](const simnet::PacketView& p) { return p.index < 20 && p.index % 2 == 0; };
  pair.set_path(path);
  ASSERT_TRUE(pair.connect(20s));
  EXPECT_GT(pair.net.counts(kClient, kServer).dropped, 0u);
}

// --- transfers through impaired paths ---

struct PathCase {
  const char* name;
  LinkScript script;
  std::size_t bytes;
  Duration limit;  // virtual time
};

class SimulatedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SimulatedPath, AStreamArrivesIntact) {
  const PathCase& c = GetParam();
  SimulatedPair pair(42);
  pair.set_path(c.script);
  ASSERT_TRUE(pair.connect(30s));
  auto data = std::make_shared<const Bytes>(pattern(c.bytes));
  Transfer transfer;
  const Timestamp start = pair.net.now();
  start_transfer(pair, data, transfer);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, c.limit))
      << transfer.received.size() << " of " << c.bytes << " bytes arrived";
  EXPECT_TRUE(transfer.finished);
  EXPECT_TRUE(transfer.received == *data) << "the stream arrived changed";
  const double took = seconds_of(*transfer.done_at - start);
  std::printf("%s: %zu KiB in %.2f s of link time (%.0f KB/s), %llu of %llu client packets lost\n", c.name,
              c.bytes >> 10, took, static_cast<double>(c.bytes) / took / 1e3,
              static_cast<unsigned long long>(pair.net.counts(kClient, kServer).dropped),
              static_cast<unsigned long long>(pair.net.counts(kClient, kServer).offered));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimulatedPath,
    ::testing::Values(PathCase{"clean", path_with(1ms, 0), 4 << 20, 30s},
                      PathCase{"loss_1", path_with(1ms, 0.01), 4 << 20, 30s},
                      PathCase{"loss_5", path_with(1ms, 0.05), 2 << 20, 60s},
                      PathCase{"loss_20", path_with(1ms, 0.20), 1 << 20, 120s},
                      PathCase{"delay_50ms", path_with(50ms, 0), 2 << 20, 30s},
                      PathCase{"delay_50ms_loss_2", path_with(50ms, 0.02), 2 << 20, 60s},
                      PathCase{"reordering", path_with(5ms, 0, 4ms), 2 << 20, 30s},
                      PathCase{"bottleneck_2mbit", path_with(10ms, 0, 0ms, 250'000), 1 << 20, 60s}),
    [](const auto& info) { return std::string(info.param.name); });

// The same seed and script give every packet the same size, time and fate, run after run: a
// failure seen once replays.
TEST(SimulatedNetwork, TheSameScriptReplaysPacketForPacket) {
  struct Sent {
    Timestamp at;
    std::size_t size;
    bool operator==(const Sent&) const = default;
  };
  auto run = [] {
    SimulatedPair pair(99);
    auto trace = std::make_shared<std::vector<Sent>>();
    LinkScript path = path_with(2ms, 0.05, 1ms, 2e6);
    path.drop = [trace](const simnet::PacketView& p) {
      trace->push_back({p.sent_at, p.size});
      return false;
    };
    pair.set_path(path);
    EXPECT_TRUE(pair.connect());
    Transfer transfer;
    start_transfer(pair, std::make_shared<const Bytes>(pattern(1 << 20)), transfer);
    EXPECT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 60s));
    return *trace;
  };
  const auto first = run();
  const auto second = run();
  EXPECT_GT(first.size(), 700u);
  EXPECT_TRUE(first == second) << first.size() << " and " << second.size() << " packets";
}

// --- timers: blackholes and idle timeouts ---

TEST(SimulatedNetwork, ATransferResumesAfterATenSecondBlackhole) {
  SimulatedPair pair(3);
  // 10 MB/s: the transfer takes about a second without the blackhole.
  LinkScript path = path_with(10ms, 0, 0ms, 10e6);
  pair.set_path(path);
  ASSERT_TRUE(pair.connect());
  const Timestamp hole_from = pair.net.now() + 300'000'000;
  const Timestamp hole_to = hole_from + 10'000'000'000;
  path.drop = [&](const simnet::PacketView& p) { return p.sent_at >= hole_from && p.sent_at < hole_to; };
  pair.set_path(path);
  auto data = std::make_shared<const Bytes>(pattern(8 << 20));
  Transfer transfer;
  start_transfer(pair, data, transfer);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 60s));
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
  ASSERT_GT(*transfer.done_at, hole_to) << "the transfer should have spanned the blackhole";
  const double after = seconds_of(*transfer.done_at - hole_to);
  std::printf("finished %.2f s after the path came back\n", after);
  // Probes back off while the path is silent; the next one after it returns gets through.
  EXPECT_LT(after, 8.0);
}

TEST(SimulatedNetwork, APeerThatFallsSilentIsReportedAtTheIdleTimeout) {
  QuicConfig config;
  config.idle_timeout = 3000ms;
  SimulatedPair pair(5, config);
  pair.set_path(path_with(10ms, 0));
  ASSERT_TRUE(pair.connect());
  LinkScript silent = path_with(10ms, 0);
  silent.drop = [](const simnet::PacketView&) { return true; };
  pair.set_path(silent);
  const Timestamp silent_from = pair.net.now();
  Ending ended;
  watch_end(pair, *pair.client, ended);
  ASSERT_TRUE(pair.run_until([&] { return ended.at.has_value(); }, 20s));
  EXPECT_EQ(ended.error->kind, ConnectionError::Kind::TimedOut) << ended.error->to_string();
  const double after = seconds_of(*ended.at - silent_from);
  std::printf("idle timeout reported %.3f s after the peer fell silent\n", after);
  EXPECT_GE(after, 2.9);
  EXPECT_LE(after, 3.5);
}

TEST(SimulatedNetwork, KeepAlivesHoldAQuietConnectionOpenPastTheIdleTimeout) {
  QuicConfig config;
  config.idle_timeout = 3000ms;
  config.keep_alive_interval = 1000ms;
  SimulatedPair pair(6, config);
  pair.set_path(path_with(10ms, 0));
  ASSERT_TRUE(pair.connect());
  pair.net.run_for(60s);
  EXPECT_FALSE(pair.client->connection->closed_reason().has_value());
  EXPECT_FALSE(pair.server->connection->closed_reason().has_value());
}

// --- acknowledgements ---

// A short message each way over a fast path (20 us one way), where ngtcp2 alone would
// acknowledge a lone packet some microseconds after it came: before a reply that takes longer.
constexpr std::size_t kMessage = 64;
constexpr Duration kFastHop = 20us;

asio::awaitable<void> sleep_for(Network& net, Duration span) {
  auto waker = async::Waker::create();
  auto alarm = net.clock()->make_alarm(net.context().get_executor(), [waker] { waker->wake(); });
  alarm->arm(net.now() + simnet::ns(span));
  co_await waker->wait();
}

asio::awaitable<bool> read_message(RecvStream& recv, Bytes& message) {
  message.assign(kMessage, 0);
  for (std::size_t got = 0; got < kMessage;) {
    const ReadResult r = co_await recv.read(std::span(message).subspan(got));
    if (r.kind != ReadResult::Kind::Data) co_return false;
    got += r.bytes;
  }
  co_return true;
}

// The server takes each message and answers it `reply_after` later, or never.
asio::awaitable<void> answer(QuicConnection server, Network& net, std::optional<Duration> reply_after, int& taken) {
  auto accepted = co_await server.connection->accept_bidi();
  if (!accepted) co_return;
  auto [send, recv] = std::move(accepted).value();
  Bytes message;
  while (co_await read_message(recv, message)) {
    ++taken;
    if (!reply_after) continue;
    co_await sleep_for(net, *reply_after);
    if (!co_await send.write_all(std::make_shared<const Bytes>(message))) co_return;
  }
}

// The client sends `count` messages, each once the answer to the one before came, or `gap` after
// it when no answer is awaited; it keeps the stream open afterwards.
asio::awaitable<void> ask(QuicConnection client, Network& net, int count, std::optional<Duration> gap, int& answered) {
  auto opened = co_await client.connection->open_bidi();
  if (!opened) co_return;
  auto [send, recv] = std::move(opened).value();
  Bytes message;
  for (int i = 0; i < count; ++i) {
    if (!co_await send.write_all(std::make_shared<const Bytes>(pattern(kMessage)))) co_return;
    if (gap) {
      co_await sleep_for(net, *gap);
      continue;
    }
    if (!co_await read_message(recv, message)) co_return;
    ++answered;
  }
  co_await sleep_for(net, 1s);
}

// Logs the send time of every packet on a path of `hop` one way.
LinkScript logged_path(Duration hop, std::shared_ptr<std::vector<Timestamp>> sent) {
  LinkScript script = path_with(hop);
  script.drop = [sent](const simnet::PacketView& p) {
    sent->push_back(p.sent_at);
    return false;
  };
  return script;
}

class SimulatedAcknowledgement : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.net.link(kClient, kServer) = logged_path(kFastHop, client_sent);
    pair.net.link(kServer, kClient) = logged_path(kFastHop, server_sent);
    ASSERT_TRUE(pair.connect());
    pair.net.run_for(5s);  // the handshake's last packets and path size probes are over
    client_sent->clear();
    server_sent->clear();
  }

  void exchange(int count, std::optional<Duration> reply_after, std::optional<Duration> gap) {
    spawn(pair.net, answer(*pair.server, pair.net, reply_after, taken), pair.failure);
    spawn(pair.net, ask(*pair.client, pair.net, count, gap, answered), pair.failure);
  }

  SimulatedPair pair{11};
  std::shared_ptr<std::vector<Timestamp>> client_sent = std::make_shared<std::vector<Timestamp>>();
  std::shared_ptr<std::vector<Timestamp>> server_sent = std::make_shared<std::vector<Timestamp>>();
  int taken = 0;
  int answered = 0;
};

// Each answer carries the acknowledgement of its question, and each question that of the answer
// before: one packet per message, none of acknowledgements alone.
TEST_F(SimulatedAcknowledgement, AnAnswerWithinTheWindowCarriesTheAcknowledgement) {
  constexpr int kCount = 20;
  exchange(kCount, 50us, std::nullopt);
  ASSERT_TRUE(pair.run_until([&] { return answered == kCount; }, 1s));
  EXPECT_EQ(server_sent->size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(client_sent->size(), static_cast<std::size_t>(kCount));
}

// Unanswered, the acknowledgement leaves alone at the window's end.
TEST_F(SimulatedAcknowledgement, AnUnansweredPacketIsAcknowledgedAtTheWindowsEnd) {
  exchange(1, std::nullopt, 10ms);
  ASSERT_TRUE(pair.run_until([&] { return taken == 1 && !server_sent->empty(); }, 1s));
  ASSERT_EQ(client_sent->size(), 1u);
  const Timestamp arrived = client_sent->front() + simnet::ns(kFastHop);
  const Timestamp waited = server_sent->front() - arrived;
  EXPECT_GE(waited, AckHold::kWindow);
  EXPECT_LE(waited, AckHold::kWindow + 100'000) << waited << " ns";
}

// A second packet is acknowledged as it comes, with the first.
TEST_F(SimulatedAcknowledgement, ASecondPacketIsAcknowledgedAtOnce) {
  exchange(2, std::nullopt, 200us);
  ASSERT_TRUE(pair.run_until([&] { return taken == 2 && !server_sent->empty(); }, 1s));
  ASSERT_EQ(client_sent->size(), 2u);
  const Timestamp second_arrived = (*client_sent)[1] + simnet::ns(kFastHop);
  EXPECT_EQ(server_sent->front(), second_arrived) << "the first packet's acknowledgement left alone";
  pair.net.run_for(50ms);
  EXPECT_EQ(server_sent->size(), 1u);
}

// --- closing ---

TEST(SimulatedNetwork, AClosesCodeAndReasonReachThePeerWithinOneTrip) {
  SimulatedPair pair;
  pair.set_path(path_with(20ms, 0));
  ASSERT_TRUE(pair.connect());
  Ending client_end;
  watch_end(pair, *pair.client, client_end);
  pair.net.run_for(100ms);
  const Timestamp closed_at = pair.net.now();
  pair.server->connection->close(7, "bye");
  ASSERT_TRUE(pair.run_until([&] { return client_end.at.has_value(); }, 5s));
  EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(client_end.error->code, 7u);
  EXPECT_EQ(std::string(client_end.error->reason.begin(), client_end.error->reason.end()), "bye");
  EXPECT_LE(seconds_of(*client_end.at - closed_at), 0.025);
}

// The close is lost; the peer goes on sending, and the closing side answers it with the close
// again, so the peer still learns the code instead of waiting for its idle timeout.
TEST(SimulatedNetwork, ALostCloseIsSentAgainWhenThePeerSpeaks) {
  SimulatedPair pair;
  pair.set_path(path_with(10ms, 0));
  ASSERT_TRUE(pair.connect());
  Transfer transfer;
  start_transfer(pair, std::make_shared<const Bytes>(pattern(64 << 20)), transfer);
  Ending client_end;
  watch_end(pair, *pair.client, client_end);
  pair.net.run_for(200ms);
  LinkScript path = path_with(10ms, 0);
  const std::uint64_t first_after_close = pair.net.counts(kServer, kClient).offered;
  path.drop = [first_after_close](const simnet::PacketView& p) { return p.index == first_after_close; };
  pair.net.link(kServer, kClient) = path;
  const Timestamp closed_at = pair.net.now();
  pair.server->connection->close(9, "gone");
  ASSERT_TRUE(pair.run_until([&] { return client_end.at.has_value(); }, 10s));
  EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::ApplicationClosed) << client_end.error->to_string();
  EXPECT_EQ(client_end.error->code, 9u);
  EXPECT_LT(seconds_of(*client_end.at - closed_at), 1.0);
  EXPECT_EQ(pair.net.counts(kServer, kClient).dropped, 1u);
}

// --- paths that change ---

// The client's NAT maps it to a new port mid-transfer: the server follows the new address (after
// validating it) and the stream arrives intact.
TEST(SimulatedNetwork, ATransferSurvivesTheClientsNatMappingItAnew) {
  SimulatedPair pair(17);
  pair.net.default_link() = path_with(10ms, 0, 0ms, 10e6);
  pair.set_path(pair.net.default_link());
  ASSERT_TRUE(pair.connect());
  auto data = std::make_shared<const Bytes>(pattern(8 << 20));
  Transfer transfer;
  start_transfer(pair, data, transfer);
  pair.net.run_for(300ms);
  ASSERT_FALSE(transfer.done_at.has_value());
  const Address mapped{kClient.address(), 50001};
  pair.net.rebind(kClient, mapped);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 30s))
      << transfer.received.size() << " of " << data->size() << " bytes arrived";
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
  EXPECT_EQ(pair.server->connection->remote_address(), mapped);
  EXPECT_GT(pair.net.counts(mapped, kServer).delivered, 0u);
}

// --- path size ---

std::size_t datagram_limit(const QuicConnection& connection) {
  return connection.connection->max_datagram_size().value_or(0);
}

// Sends a datagram of the client's current limit every 100 ms until one arrives or `limit`
// passes; the size of the one that arrived, or 0.
std::size_t datagram_of_the_limit_arrives(SimulatedPair& pair, Duration limit) {
  std::size_t arrived = 0;
  spawn(pair.net,
        [](QuicConnection server, std::size_t& out) -> asio::awaitable<void> {
          auto received = co_await server.connection->recv_datagram();
          if (received.ready()) out = received.value().size();
        }(*pair.server, arrived),
        pair.failure);
  const Timestamp until = pair.net.now() + static_cast<Timestamp>(limit.count());
  while (arrived == 0 && pair.net.now() < until) {
    if (!pair.client->send_datagram(Bytes(datagram_limit(*pair.client), 0x2d))) return 0;
    pair.run_until([&] { return arrived != 0; }, 100ms);
  }
  return arrived;
}

TEST(SimulatedNetwork, TheDatagramLimitFollowsAPathThatNarrowsMidTransfer) {
  SimulatedPair pair(11);
  // 10 MB/s: the transfer takes about two seconds; the path narrows after half of one.
  LinkScript wide = path_with(5ms, 0, 0ms, 10e6);
  wide.max_payload = 1452;
  pair.set_path(wide);
  ASSERT_TRUE(pair.connect());
  auto data = std::make_shared<const Bytes>(pattern(16 << 20));
  Transfer transfer;
  start_transfer(pair, data, transfer);
  pair.net.run_for(500ms);
  ASSERT_FALSE(transfer.done_at.has_value());
  const std::size_t before = datagram_limit(*pair.client);
  LinkScript narrow = wide;
  narrow.max_payload = 1232;  // an IPv6 minimum path, its ICMP lost
  pair.set_path(narrow);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 120s))
      << transfer.received.size() << " of " << data->size() << " bytes arrived";
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
  const std::size_t arrived = datagram_of_the_limit_arrives(pair, 10s);
  const std::size_t after = datagram_limit(*pair.client);
  std::printf("datagram limit %zu before the path narrowed, %zu after; %zu bytes arrived\n", before, after, arrived);
  EXPECT_GT(before, after);
  EXPECT_GT(arrived, 1100u) << "a datagram of the limit arrives";
  EXPECT_EQ(arrived, after);
  EXPECT_FALSE(pair.client->send_datagram(Bytes(after + 1, 0x2d))) << "one byte over the limit is refused";
}

// A first hop wider than Ethernet (a jumbo-frame link, as the host's routing reports it): packets
// take its size once the handshake is done, above the sizes ngtcp2's probes reach.
constexpr std::size_t kJumboPayload = 9000 - 28;

// Connects over links that carry jumbo payloads, the routing saying so of the first hop, and starts
// `data` on its way; the links' script.
LinkScript start_on_a_jumbo_path(SimulatedPair& pair, Duration delay, double bytes_per_second,
                                 std::shared_ptr<const Bytes> data, Transfer& transfer) {
  pair.net.set_first_hop_payload(kJumboPayload);
  LinkScript path = path_with(delay, 0, 0ms, bytes_per_second);
  path.max_payload = kJumboPayload;
  pair.set_path(path);
  EXPECT_TRUE(pair.connect());
  if (pair.client && pair.server) start_transfer(pair, std::move(data), transfer);
  return path;
}

TEST(SimulatedNetwork, AWideFirstHopSetsThePacketSizeAndTheDatagramLimit) {
  SimulatedPair pair(17);
  auto data = std::make_shared<const Bytes>(pattern(8 << 20));
  Transfer transfer;
  start_on_a_jumbo_path(pair, 2ms, 100e6, data, transfer);
  ASSERT_FALSE(testing::Test::HasFailure());
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 60s));
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
  const auto& counts = pair.net.counts(kClient, kServer);
  std::printf("%zu packets carried 8 MiB, the largest %zu bytes\n", static_cast<std::size_t>(counts.delivered),
              static_cast<std::size_t>(counts.largest_delivered));
  EXPECT_EQ(counts.largest_delivered, kJumboPayload);
  EXPECT_LT(counts.delivered, 8u * 1024 * 1024 / 4000) << "packets stayed near Ethernet's size";
  const std::size_t limit = datagram_limit(*pair.client);
  EXPECT_GT(limit, kJumboPayload - 60);
  EXPECT_EQ(datagram_of_the_limit_arrives(pair, 5s), limit);
  EXPECT_FALSE(pair.client->send_datagram(Bytes(limit + 1, 0x2d)));
}

// The rest of the path narrows to Ethernet's size mid-transfer. Its ICMP "too big" is lost, and only
// timeouts tell; or it reaches the host, whose routing then reports the narrower size, and the next
// probe timeout brings the packets down.
struct NarrowingCase {
  const char* name;
  bool host_learns;
  Duration settles_within;  // from the narrowing to a datagram limit that fits
};

class SimulatedWideFirstHop : public testing::TestWithParam<NarrowingCase> {};

TEST_P(SimulatedWideFirstHop, APathThatNarrowsBehindItBringsPacketsDown) {
  const NarrowingCase& c = GetParam();
  SimulatedPair pair(19);
  auto data = std::make_shared<const Bytes>(pattern(16 << 20));
  Transfer transfer;
  const LinkScript path = start_on_a_jumbo_path(pair, 5ms, 20e6, data, transfer);
  ASSERT_FALSE(testing::Test::HasFailure());
  pair.net.run_for(300ms);
  ASSERT_FALSE(transfer.done_at.has_value());
  ASSERT_GT(datagram_limit(*pair.client), 8000u);
  LinkScript narrow = path;
  narrow.max_payload = 1472;
  pair.set_path(narrow);
  if (c.host_learns) pair.net.set_first_hop_payload(1472);
  const Timestamp narrowed_at = pair.net.now();
  ASSERT_TRUE(pair.run_until([&] { return datagram_limit(*pair.client) + 30 <= 1472; }, 60s));
  const double settled = seconds_of(pair.net.now() - narrowed_at);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 120s))
      << transfer.received.size() << " of " << data->size() << " bytes arrived";
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
  const std::size_t arrived = datagram_of_the_limit_arrives(pair, 10s);
  const std::size_t limit = datagram_limit(*pair.client);
  std::printf("%s: the limit fitted %.3f s after the narrowing; it is %zu, and %zu arrived\n", c.name, settled, limit,
              arrived);
  EXPECT_LT(settled, seconds_of(c.settles_within.count()));
  EXPECT_GT(limit + 60, 1472u) << "the limit fell further than the narrowed path requires";
  EXPECT_EQ(arrived, limit);
}

INSTANTIATE_TEST_SUITE_P(Simulated, SimulatedWideFirstHop,
                         testing::Values(NarrowingCase{"icmp_lost", false, 2s},
                                         NarrowingCase{"host_learns", true, 200ms}),
                         [](const testing::TestParamInfo<NarrowingCase>& p) { return std::string(p.param.name); });

// --- keys ---

TEST(SimulatedNetwork, AStreamArrivesIntactAcrossFrequentKeyUpdatesUnderLoss) {
  QuicConfig config;
  config.key_update_packets = 200;
  SimulatedPair pair(13, config);
  pair.set_path(path_with(2ms, 0.02, 1ms));
  ASSERT_TRUE(pair.connect());
  auto data = std::make_shared<const Bytes>(pattern(8 << 20));
  Transfer transfer;
  start_transfer(pair, data, transfer);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done_at.has_value(); }, 120s));
  EXPECT_TRUE(transfer.finished && transfer.received == *data);
}

}  // namespace
}  // namespace nq::transport
