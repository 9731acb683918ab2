// Our endpoints over simnet's virtual clock, where timers that take seconds of protocol time are
// pinned to the packet: how much an unvalidated server sends, what a closing side still answers,
// when handshakes and idle connections give up, and what duplicated and reordered packets deliver.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/limits.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "simnet/sim_helpers.hpp"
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
using simnet::ns;
using simnet::PacketView;
using simnet::path_with;
using simnet::pattern;
using simnet::seconds_of;
using simnet::spawn;
using simnet::Transfer;
using Millis = std::optional<std::chrono::milliseconds>;

const Address kServer{asio::ip::make_address("10.0.0.1"), 4433};
const Address kClient{asio::ip::make_address("10.0.0.2"), 50000};
constexpr Duration kDelay = 10ms;

bool short_header(const Bytes& packet) { return !packet.empty() && (packet[0] & 0x80) == 0; }

// Failures name the case of a table instead of dumping its bytes.
template <class Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Every packet one link was offered (but those over its size, which vanish first), with its fate
// under the tap's rule; random loss comes after the rule.
struct Tap {
  struct Seen {
    Timestamp at;
    Bytes bytes;
    bool dropped;
    bool injected;
  };
  std::vector<Seen> seen;
  std::function<bool(const PacketView&)> drop;  // never applied to injected packets
  bool injecting = false;
  Duration delay = kDelay;

  // Bytes the rule let through that had arrived by `t` (no loss, no jitter on such links).
  std::size_t arrived_by(Timestamp t) const {
    std::size_t sum = 0;
    for (const auto& s : seen)
      if (!s.dropped && s.at + ns(delay) <= t) sum += s.bytes.size();
    return sum;
  }
  std::size_t offered_bytes() const {
    std::size_t sum = 0;
    for (const auto& s : seen) sum += s.bytes.size();
    return sum;
  }
};

// A server and a client endpoint on the network, every link between them tapped.
class SimulatedPair : public simnet::SimulatedPeers {
 public:
  explicit SimulatedPair(QuicConfig server_config = {}, std::optional<QuicConfig> client_config = std::nullopt,
                         const LinkScript& path = path_with(kDelay))
      : server_config_(server_config), client_config_(client_config.value_or(server_config)) {
    to_server = watch(kClient, kServer, path);
    to_client = watch(kServer, kClient, path);
  }

  std::shared_ptr<Tap> watch(const Address& from, const Address& to, LinkScript script) {
    auto tap = std::make_shared<Tap>();
    tap->delay = script.delay;
    script.drop = [tap](const PacketView& p) {
      const bool dropped = !tap->injecting && tap->drop && tap->drop(p);
      tap->seen.push_back({p.sent_at, Bytes(p.bytes.begin(), p.bytes.end()), dropped, tap->injecting});
      return dropped;
    };
    net.link(from, to) = std::move(script);
    taps_[{from, to}] = tap;
    return tap;
  }

  // Opens the endpoints (no server when `with_server` is false) and starts the client's attempt.
  void start(bool with_server = true) {
    if (with_server) {
      server_endpoint = simnet::open_endpoint(net, kServer, server_config_);
      spawn(net, simnet::accept_one(*server_endpoint, server), failure);
    }
    client_endpoint = simnet::open_endpoint(net, kClient, client_config_);
    auto pending = client_endpoint->start_connect(kServer, "peer.test", std::nullopt);
    if (!pending) throw std::runtime_error(pending.error().display());
    connecting.emplace(std::move(pending).value());
  }

  bool connect(Duration limit = 10s) {
    start();
    if (!run_until([&] { return server && connecting->ready(); }, limit)) return false;
    auto result = connecting->take_result();
    if (!result) return false;
    client = std::move(result).value();
    return true;
  }

  // A copy of `bytes` from `from`, as a network that duplicates or replays packets would send it.
  void inject(const Address& from, const Address& to, const Bytes& bytes) {
    Tap& tap = *taps_.at({from, to});
    tap.injecting = true;
    net.transmit(from, to, bytes);
    tap.injecting = false;
  }

  std::shared_ptr<Tap> to_server;
  std::shared_ptr<Tap> to_client;
  std::optional<PendingConnection> connecting;

 private:
  QuicConfig server_config_;
  QuicConfig client_config_;
  std::map<std::pair<Address, Address>, std::shared_ptr<Tap>> taps_;
};

void watch_end(SimulatedPair& pair, const QuicConnection& connection, Ending& ending) {
  simnet::watch_end(pair.net, connection, ending, pair.failure);
}

void start_transfer(SimulatedPair& pair, std::shared_ptr<const Bytes> data, Transfer& transfer) {
  simnet::start_transfer(pair.net, *pair.client, *pair.server, std::move(data), transfer, pair.failure);
}

bool drop_all(const PacketView&) { return true; }
bool all_but_first(const PacketView& p) { return p.index >= 1; }
bool all_but_first_two(const PacketView& p) { return p.index >= 2; }

// --- anti-amplification (RFC 9000, section 8.1) ---

// The most the server had sent, at any moment, per byte it had received from that address by then.
double worst_amplification(const Tap& from_server, const Tap& to_server) {
  double worst = 0;
  std::size_t sent = 0;
  for (const auto& s : from_server.seen) {
    sent += s.bytes.size();
    const std::size_t received = to_server.arrived_by(s.at);
    worst = std::max(worst, received == 0 ? 1e9 : static_cast<double>(sent) / static_cast<double>(received));
  }
  return worst;
}

struct AmplificationCase {
  const char* name;
  std::function<bool(const PacketView&)> client_rule;  // what of the client's reaches the server
  std::function<bool(const PacketView&)> server_rule;  // what of the server's reaches the client
};

class SimulatedAmplification : public ::testing::TestWithParam<AmplificationCase> {};

// The client's Handshake packets (which would prove its address) never arrive; the server goes on
// probing until its handshake gives up, within three times what it heard.
TEST_P(SimulatedAmplification, AnUnvalidatedServerSendsAtMostThreeTimesWhatItReceived) {
  const AmplificationCase& c = GetParam();
  SimulatedPair pair;
  pair.to_server->drop = c.client_rule;
  pair.to_client->drop = c.server_rule;
  pair.start();
  pair.net.run_for(60s);
  EXPECT_FALSE(pair.server.has_value()) << "the server cannot have completed a handshake it never heard";
  const std::size_t sent = pair.to_client->offered_bytes();
  const std::size_t received = pair.to_server->arrived_by(pair.net.now());
  const double worst = worst_amplification(*pair.to_client, *pair.to_server);
  std::printf("%s: the server received %zu B, sent %zu B in %zu datagrams; at worst %.2f times\n", c.name, received,
              sent, pair.to_client->seen.size(), worst);
  EXPECT_GT(sent, 0u) << "the server answers what it heard";
  EXPECT_LE(worst, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Flights, SimulatedAmplification,
    ::testing::Values(AmplificationCase{"first_initial_only", all_but_first, nullptr},
                      AmplificationCase{"two_initials_answers_lost", all_but_first_two, drop_all},
                      AmplificationCase{"every_initial_answers_lost", nullptr, drop_all}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's NAT maps it anew while the connection is quiet; of what it sends from there only the
// first packet arrives, so the server never validates the new address (RFC 9000, section 9.3).
TEST(SimulatedAmplificationAfterMigration, ANewClientAddressGetsAtMostThreeTimesWhatCameFromIt) {
  SimulatedPair pair;
  ASSERT_TRUE(pair.connect());
  pair.net.run_for(200ms);
  const Address mapped{kClient.address(), 50001};
  auto up = pair.watch(mapped, kServer, path_with(kDelay));
  auto down = pair.watch(kServer, mapped, path_with(kDelay));
  up->drop = all_but_first;
  pair.net.rebind(kClient, mapped);
  ASSERT_TRUE(pair.client->send_datagram(Bytes(8, 0x2d)));
  pair.net.run_for(30s);
  const double worst = worst_amplification(*down, *up);
  std::printf("the new address sent %zu packets (%zu B arrived); the server sent it %zu B in %zu; at worst %.2f times\n",
              up->seen.size(), up->arrived_by(pair.net.now()), down->offered_bytes(), down->seen.size(), worst);
  ASSERT_GT(down->seen.size(), 0u) << "the server answers the new address";
  EXPECT_LE(worst, 3.0);
}

// --- the closing period (RFC 9000, section 10.2.1) ---

// The close is the same datagram every time it is sent; anything else from the closing side is not a close.
struct CloseTally {
  std::size_t closes = 0;
  std::size_t others = 0;
  Timestamp last_close = 0;
};

CloseTally tally_closes(const Tap& from_closing, std::size_t first_after_close) {
  CloseTally tally;
  const Bytes& close = from_closing.seen.at(first_after_close).bytes;
  for (std::size_t i = first_after_close; i < from_closing.seen.size(); ++i) {
    if (from_closing.seen[i].bytes == close) {
      ++tally.closes;
      tally.last_close = from_closing.seen[i].at;
    } else {
      ++tally.others;
    }
  }
  return tally;
}

// The client sends a stream; the server closes; the client never hears it and keeps sending
// (retransmissions, probes) until its idle timeout. Only within three probe timeouts of its close
// does the server repeat the close; later packets get no close.
TEST(SimulatedClosing, TheClosingSideStopsRepeatingItsCloseAfterItsClosingPeriod) {
  SimulatedPair pair({}, std::nullopt, path_with(kDelay, 0, 0ms, 10e6));
  ASSERT_TRUE(pair.connect());
  Transfer transfer;
  start_transfer(pair, std::make_shared<const Bytes>(pattern(8 << 20)), transfer);
  pair.net.run_for(200ms);
  pair.to_client->drop = drop_all;
  const std::size_t first_after_close = pair.to_client->seen.size();
  const std::size_t client_mark = pair.to_server->seen.size();
  const Timestamp closed_at = pair.net.now();
  pair.server->connection->close(9, "gone");
  pair.net.run_for(10s);
  const CloseTally tally = tally_closes(*pair.to_client, first_after_close);
  const Timestamp period_bound = closed_at + ns(1s);  // three probe timeouts on a 20 ms round trip, with room
  std::size_t late_arrivals = 0;
  for (std::size_t i = client_mark; i < pair.to_server->seen.size(); ++i)
    if (pair.to_server->seen[i].at + ns(kDelay) > period_bound) ++late_arrivals;
  std::printf("%zu closes, the last %.3f s after closing; %zu client packets arrived after %.1f s, answered by %zu "
              "other packets\n",
              tally.closes, seconds_of(tally.last_close - closed_at), late_arrivals,
              seconds_of(period_bound - closed_at), tally.others);
  EXPECT_GE(tally.closes, 2u) << "packets in flight at the close were answered";
  EXPECT_LT(tally.last_close, period_bound);
  EXPECT_GE(late_arrivals, 3u) << "the client should have gone on sending";
  EXPECT_FALSE(pair.client->connection->closed_reason().has_value()) << "the client cannot have heard the close";
}

struct LateCase {
  const char* name;
  std::size_t burst;        // copies of one client packet, all arriving together
  Duration arrives_after;   // the close
  bool in_closing_period;
};

class SimulatedLatePackets : public ::testing::TestWithParam<LateCase> {};

// A burst of N late packets gets at most 1 + log2(N) closes, not N: a peer (or an attacker
// replaying its packets) cannot make the closing side send one packet for every one it receives.
// The first late packet is always answered, since it may mean the close was lost. After the
// closing period the connection is gone and any answer must be a stateless reset smaller than
// its trigger (RFC 9000, section 10.3).
TEST_P(SimulatedLatePackets, GetFewerClosesThanPacketsAndNoneAfterTheClosingPeriod) {
  const LateCase& c = GetParam();
  SimulatedPair pair;
  ASSERT_TRUE(pair.connect());
  pair.net.run_for(100ms);
  ASSERT_TRUE(pair.client->send_datagram(Bytes(100, 0x2d)));
  pair.net.run_for(100ms);
  Bytes late;
  for (const auto& s : pair.to_server->seen)
    if (short_header(s.bytes)) late = s.bytes;
  ASSERT_FALSE(late.empty());
  pair.to_server->drop = drop_all;  // only the burst reaches the server from here on
  const std::size_t first_after_close = pair.to_client->seen.size();
  pair.server->connection->close(9, "gone");
  pair.net.run_for(c.arrives_after - kDelay);
  for (std::size_t i = 0; i < c.burst; ++i) pair.inject(kClient, kServer, late);
  pair.net.run_for(100ms);
  const CloseTally tally = tally_closes(*pair.to_client, first_after_close);
  const std::size_t answers = tally.closes - 1;  // the first is the close itself
  std::printf("%s: %zu late packets got %zu closes and %zu other packets\n", c.name, c.burst, answers, tally.others);
  if (c.in_closing_period) {
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, 1u + static_cast<std::size_t>(std::bit_width(c.burst) - 1));
    EXPECT_EQ(tally.others, 0u);
  } else {
    EXPECT_EQ(answers, 0u);
    EXPECT_LE(tally.others, c.burst);
    for (std::size_t i = first_after_close + 1; i < pair.to_client->seen.size(); ++i)
      EXPECT_LT(pair.to_client->seen[i].bytes.size(), late.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, SimulatedLatePackets,
    ::testing::Values(LateCase{"one", 1, 20ms, true}, LateCase{"two", 2, 20ms, true},
                      LateCase{"seven", 7, 20ms, true}, LateCase{"a_thousand", 1000, 20ms, true},
                      LateCase{"five_thousand", 5000, 20ms, true},
                      // Three probe timeouts of a 20 ms round trip are at least 3 x (20 + 25) ms.
                      LateCase{"one_near_three_ptos", 1, 130ms, true},
                      LateCase{"one_long_after", 1, 2s, false}, LateCase{"ten_long_after", 10, 2s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's closes are all lost; after its closing period, what the client goes on sending gets
// stateless resets, which end the client's connection long before its idle timeout.
TEST(SimulatedClosing, APeerThatMissedEveryCloseLearnsOfTheEndFromAStatelessReset) {
  SimulatedPair pair({}, std::nullopt, path_with(kDelay, 0, 0ms, 10e6));
  ASSERT_TRUE(pair.connect());
  Transfer transfer;
  start_transfer(pair, std::make_shared<const Bytes>(pattern(8 << 20)), transfer);
  Ending client_end;
  watch_end(pair, *pair.client, client_end);
  pair.net.run_for(200ms);
  const Timestamp closed_at = pair.net.now();
  pair.to_client->drop = [closed_at](const PacketView& p) { return p.sent_at < closed_at + ns(1s); };
  pair.server->connection->close(9, "gone");
  ASSERT_TRUE(pair.run_until([&] { return client_end.at.has_value(); }, 60s));
  std::printf("the client's connection ended %.3f s after the close: %s\n", seconds_of(*client_end.at - closed_at),
              client_end.error->to_string().c_str());
  EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::Reset) << client_end.error->to_string();
  EXPECT_LT(seconds_of(*client_end.at - closed_at), 10.0);
}

// --- handshakes that get nowhere ---

enum class Silence {
  NoServer,              // nothing listens at the server's address
  ServerUnheard,         // the server's answers are all lost
  ServerHearsFirstOnly,  // the client's first datagram arrives, nothing after it
};

struct HandshakeCase {
  const char* name;
  Millis idle_timeout;
  Silence silence;
  double fails_from, fails_by;  // seconds
  std::size_t most_packets;     // the client sends
};

class SimulatedHandshakeTimeout : public ::testing::TestWithParam<HandshakeCase> {};

// The client's attempt fails as timed out: at ngtcp2's handshake timeout (10 s) or sooner at the
// idle timeout, which is never below three probe timeouts (RFC 9000, section 10.1; a first PTO
// is three times the initial RTT of 333 ms). Its Initials back off meanwhile, and once the
// attempt failed it sends nothing more.
TEST_P(SimulatedHandshakeTimeout, TheAttemptFailsInBoundedTimeAndFallsSilent) {
  const HandshakeCase& c = GetParam();
  QuicConfig config;
  config.idle_timeout = c.idle_timeout;
  SimulatedPair pair(config);
  if (c.silence == Silence::ServerUnheard) pair.to_client->drop = drop_all;
  if (c.silence == Silence::ServerHearsFirstOnly) pair.to_server->drop = all_but_first;
  const Timestamp start = pair.net.now();
  pair.start(c.silence != Silence::NoServer);
  ASSERT_TRUE(pair.run_until([&] { return pair.connecting->ready(); }, 120s)) << "the attempt never ended";
  const double took = seconds_of(pair.net.now() - start);
  const auto error = pair.connecting->error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ConnectionError::Kind::TimedOut) << error->to_string();
  const std::size_t sent = pair.to_server->seen.size();
  pair.net.run_for(60s);
  std::printf("%s: failed after %.3f s, %zu client packets\n", c.name, took, sent);
  EXPECT_GE(took, c.fails_from);
  EXPECT_LE(took, c.fails_by);
  EXPECT_GE(sent, 2u) << "a lost Initial is sent again";
  EXPECT_LE(sent, c.most_packets);
  EXPECT_EQ(pair.to_server->seen.size(), sent) << "the failed attempt went on sending";
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, SimulatedHandshakeTimeout,
    ::testing::Values(
        HandshakeCase{"no_server", 30000ms, Silence::NoServer, 9.99, 10.01, 5},
        HandshakeCase{"server_unheard", 30000ms, Silence::ServerUnheard, 9.99, 10.01, 5},
        HandshakeCase{"no_idle_timeout", std::nullopt, Silence::NoServer, 9.99, 10.01, 5},
        HandshakeCase{"idle_timeout_5s", 5000ms, Silence::NoServer, 4.99, 5.01, 4},
        HandshakeCase{"idle_timeout_1s_raised_to_three_ptos", 1000ms, Silence::NoServer, 2.9, 3.1, 3},
        // The client's TLS handshake completes, but no HANDSHAKE_DONE ever comes: the handshake
        // timeout covers the whole handshake, with or without an idle timeout.
        HandshakeCase{"server_hears_first_datagram_only", 30000ms, Silence::ServerHearsFirstOnly, 9.99, 10.01, 40},
        HandshakeCase{"server_hears_first_datagram_only_no_idle_timeout", std::nullopt,
                      Silence::ServerHearsFirstOnly, 9.99, 10.01, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// --- idle timeouts (RFC 9000, section 10.1) ---

struct IdleCase {
  const char* name;
  Millis server_idle, client_idle;
  double expected;  // seconds: the smaller of the two that are set
};

class SimulatedIdleTimeout : public ::testing::TestWithParam<IdleCase> {};

// The path blackholes both ways: both sides report TimedOut at the negotiated idle timeout, the
// smaller of the two advertised. Keep-alives are off: one sent after the last packet received
// restarts the idle timer (RFC 9000, section 10.1), which would add up to half the timeout.
TEST_P(SimulatedIdleTimeout, BothSidesReportTheNegotiatedTimeout) {
  const IdleCase& c = GetParam();
  QuicConfig server_config, client_config;
  server_config.idle_timeout = c.server_idle;
  client_config.idle_timeout = c.client_idle;
  server_config.keep_alive_interval = client_config.keep_alive_interval = std::nullopt;
  SimulatedPair pair(server_config, client_config);
  ASSERT_TRUE(pair.connect());
  Ending server_end, client_end;
  watch_end(pair, *pair.server, server_end);
  watch_end(pair, *pair.client, client_end);
  pair.net.run_for(100ms);
  pair.to_server->drop = drop_all;
  pair.to_client->drop = drop_all;
  const Timestamp silent_from = pair.net.now();
  ASSERT_TRUE(pair.run_until([&] { return server_end.at && client_end.at; }, 60s));
  const double server_after = seconds_of(*server_end.at - silent_from);
  const double client_after = seconds_of(*client_end.at - silent_from);
  std::printf("%s: the server timed out after %.3f s, the client after %.3f s\n", c.name, server_after, client_after);
  EXPECT_EQ(server_end.error->kind, ConnectionError::Kind::TimedOut) << server_end.error->to_string();
  EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::TimedOut) << client_end.error->to_string();
  // The timers started at the last packet each side received, shortly before the path went silent.
  for (double after : {server_after, client_after}) {
    EXPECT_GE(after, c.expected - 0.2);
    EXPECT_LE(after, c.expected + 0.2);
  }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SimulatedIdleTimeout,
                         ::testing::Values(IdleCase{"both_3s", 3000ms, 3000ms, 3.0},
                                           IdleCase{"server_10s_client_3s", 10000ms, 3000ms, 3.0},
                                           IdleCase{"server_3s_client_10s", 3000ms, 10000ms, 3.0},
                                           IdleCase{"server_none_client_4s", std::nullopt, 4000ms, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeepAliveCase {
  const char* name;
  Millis server_keep_alive, client_keep_alive;
  bool stays_open;
  Millis server_idle = 3000ms, client_idle = 3000ms;
};

class SimulatedKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

// A quiet connection on a sound path: one side's keep-alives hold both ends open, since each PING
// restarts the peer's timer too, even where the interval configured is longer than the idle
// timeout the two sides agreed on (the keep-alive then comes at half of it); with none, both time
// out.
TEST_P(SimulatedKeepAlive, OneSidesKeepAlivesHoldBothEndsOpen) {
  const KeepAliveCase& c = GetParam();
  QuicConfig server_config, client_config;
  server_config.idle_timeout = c.server_idle;
  client_config.idle_timeout = c.client_idle;
  server_config.keep_alive_interval = c.server_keep_alive;
  client_config.keep_alive_interval = c.client_keep_alive;
  SimulatedPair pair(server_config, client_config);
  ASSERT_TRUE(pair.connect());
  Ending server_end, client_end;
  watch_end(pair, *pair.server, server_end);
  watch_end(pair, *pair.client, client_end);
  pair.run_until([&] { return server_end.at && client_end.at; }, 60s);
  std::printf("%s: %zu packets to the server, %zu to the client in 60 s\n", c.name, pair.to_server->seen.size(),
              pair.to_client->seen.size());
  if (c.stays_open) {
    EXPECT_FALSE(server_end.at.has_value()) << server_end.error->to_string();
    EXPECT_FALSE(client_end.at.has_value()) << client_end.error->to_string();
  } else {
    ASSERT_TRUE(server_end.at && client_end.at);
    EXPECT_EQ(server_end.error->kind, ConnectionError::Kind::TimedOut);
    EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::TimedOut);
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, SimulatedKeepAlive,
                         ::testing::Values(KeepAliveCase{"client_only", std::nullopt, 1000ms, true},
                                           KeepAliveCase{"server_only", 1000ms, std::nullopt, true},
                                           KeepAliveCase{"neither", std::nullopt, std::nullopt, false},
                                           KeepAliveCase{"client_5s_against_a_server_idle_of_3s", std::nullopt,
                                                         5000ms, true, 3000ms, 30000ms},
                                           KeepAliveCase{"client_5s_against_its_own_idle_of_3s", std::nullopt,
                                                         5000ms, true, 30000ms, 3000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer's advertised idle timeout sets how often we ping it, down to keep_alive_floor_ms and no
// further: a peer that advertises a tiny timeout gets no flood of keep-alives, and its connection
// ends by the idle timeout instead.
TEST(SimulatedKeepAliveFloor, APeersShortIdleTimeoutCannotPushKeepAlivesBelowTheFloor) {
  struct Case {
    std::chrono::milliseconds server_idle;
    bool stays_open;
  };
  const double floor_s = static_cast<double>(limits::keep_alive_floor_ms) / 1000;
  for (const Case c : {Case{1500ms, true}, Case{1ms, false}}) {
    QuicConfig server_config, client_config;
    server_config.idle_timeout = c.server_idle;
    server_config.keep_alive_interval = std::nullopt;
    SimulatedPair pair(server_config, client_config);
    ASSERT_TRUE(pair.connect());
    Ending client_end;
    watch_end(pair, *pair.client, client_end);
    const std::size_t before = pair.to_server->seen.size();
    pair.net.run_for(20s);
    const std::size_t sent = pair.to_server->seen.size() - before;
    std::printf("server idle %lld ms: the client sent %zu packets in 20 s\n",
                static_cast<long long>(c.server_idle.count()), sent);
    // A ping a floor apart, and the few packets that answer the peer's.
    EXPECT_LE(static_cast<double>(sent), 2 * 20 / floor_s + 10) << "keep-alives came faster than the floor";
    EXPECT_EQ(client_end.at.has_value(), !c.stays_open);
    if (c.stays_open) {
      EXPECT_GE(static_cast<double>(sent), 20 / floor_s / 2) << "keep-alives held the connection open";
    } else if (client_end.error) {
      EXPECT_EQ(client_end.error->kind, ConnectionError::Kind::TimedOut) << client_end.error->to_string();
    }
  }
}


// --- delivery through reordering and duplication ---

struct DeliveryCase {
  const char* name;
  Duration delay;
  Duration jitter;
  double loss;
  bool duplicate;  // every packet, both ways, arrives a second time (jittered and lost alike)
};

LinkScript script_of(const DeliveryCase& c) { return path_with(c.delay, c.loss, c.jitter); }

// Sends again every packet the links were offered since the last call.
class Duplicator {
 public:
  void operator()(SimulatedPair& pair) {
    copy(pair, *pair.to_server, to_server_, kClient, kServer);
    copy(pair, *pair.to_client, to_client_, kServer, kClient);
  }

 private:
  static void copy(SimulatedPair& pair, const Tap& tap, std::size_t& done, const Address& from, const Address& to) {
    const std::size_t end = tap.seen.size();
    for (; done < end; ++done)
      if (!tap.seen[done].injected) pair.inject(from, to, Bytes(tap.seen[done].bytes));
    done = tap.seen.size();
  }

  std::size_t to_server_ = 0;
  std::size_t to_client_ = 0;
};

// Runs in steps of 1 ms of virtual time (duplicating what was sent in each) until `done` or `limit`.
bool run_duplicating(SimulatedPair& pair, bool duplicate, const std::function<bool()>& done, Duration limit) {
  if (!duplicate) return pair.run_until(done, limit);
  Duplicator duplicator;
  const Timestamp until = pair.net.now() + ns(limit);
  while (pair.net.now() < until) {
    if (pair.run_until(done, 1ms)) return true;
    duplicator(pair);
  }
  return done();
}

class SimulatedStreamDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(SimulatedStreamDelivery, AStreamArrivesIntactAndInOrder) {
  const DeliveryCase& c = GetParam();
  SimulatedPair pair({}, std::nullopt, script_of(c));
  ASSERT_TRUE(pair.connect(30s));
  auto data = std::make_shared<const Bytes>(pattern(2 << 20));
  Transfer transfer;
  const Timestamp start = pair.net.now();
  start_transfer(pair, data, transfer);
  ASSERT_TRUE(run_duplicating(pair, c.duplicate, [&] { return transfer.done_at.has_value(); }, 120s))
      << transfer.received.size() << " of " << data->size() << " bytes arrived";
  EXPECT_TRUE(transfer.finished);
  EXPECT_TRUE(transfer.received == *data) << "the stream arrived changed";
  std::printf("%s: 2 MiB in %.2f s of link time, %zu client packets offered\n", c.name,
              seconds_of(*transfer.done_at - start), pair.to_server->seen.size());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimulatedStreamDelivery,
    ::testing::Values(DeliveryCase{"jitter_sixty_times_the_delay", 1ms, 60ms, 0, false},
                      DeliveryCase{"jitter_and_every_packet_twice", 1ms, 60ms, 0, true},
                      DeliveryCase{"loss_and_every_packet_twice", 5ms, 0ms, 0.05, true}),
    [](const auto& info) { return std::string(info.param.name); });

class SimulatedDatagramDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// Datagrams are never retransmitted: each arrives once or not at all, and unchanged, whatever
// the path loses, reorders or duplicates.
TEST_P(SimulatedDatagramDelivery, EachDatagramArrivesAtMostOnceAndUnchanged) {
  const DeliveryCase& c = GetParam();
  constexpr std::uint32_t kCount = 2000;
  constexpr std::size_t kSize = 200;
  SimulatedPair pair({}, std::nullopt, script_of(c));
  ASSERT_TRUE(pair.connect(30s));
  auto payload = [](std::uint32_t id) {
    Bytes bytes = pattern(kSize);
    std::memcpy(bytes.data(), &id, sizeof id);
    for (std::size_t i = sizeof id; i < bytes.size(); ++i) bytes[i] ^= static_cast<std::uint8_t>(id);
    return bytes;
  };
  std::map<std::uint32_t, int> arrivals;
  std::size_t changed = 0;
  auto drain = [&] {
    for (;;) {
      auto received = pair.server->connection->try_recv_datagram();
      if (!received.ready()) return;
      const Bytes& bytes = received.value();
      std::uint32_t id = 0;
      if (bytes.size() >= sizeof id) std::memcpy(&id, bytes.data(), sizeof id);
      ++arrivals[id];
      if (bytes != payload(id)) ++changed;
    }
  };
  Duplicator duplicator;
  std::uint32_t next = 0;
  // 20 a millisecond: 4 MB/s, below what the path carries.
  while (next < kCount) {
    for (int i = 0; i < 20 && next < kCount; ++i, ++next) ASSERT_TRUE(pair.client->send_datagram(payload(next)));
    pair.run_until([] { return false; }, 1ms);
    if (c.duplicate) duplicator(pair);
    drain();
  }
  for (int step = 0; step < 500; ++step) {
    pair.run_until([] { return false; }, 1ms);
    if (c.duplicate) duplicator(pair);
    drain();
  }
  std::size_t twice = 0;
  for (const auto& [id, n] : arrivals) twice += n > 1 ? 1 : 0;
  std::printf("%s: %zu of %u datagrams arrived, %zu more than once, %zu changed\n", c.name, arrivals.size(), kCount,
              twice, changed);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(changed, 0u);
  EXPECT_TRUE(arrivals.empty() || arrivals.rbegin()->first < kCount) << "a datagram nobody sent arrived";
  EXPECT_GE(arrivals.size(), kCount / 2) << "most datagrams should get through";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimulatedDatagramDelivery,
    ::testing::Values(DeliveryCase{"loss_10", 5ms, 0ms, 0.10, false},
                      DeliveryCase{"loss_10_every_packet_twice", 5ms, 0ms, 0.10, true},
                      DeliveryCase{"loss_10_jitter_every_packet_twice", 1ms, 30ms, 0.10, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nq::transport
