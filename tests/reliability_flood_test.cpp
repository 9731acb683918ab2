// Handshake floods against a listening endpoint, through the C interface, with real client Initials:
// the library's own client makes them (its connections are sent to a socket of the test, which
// keeps their first datagrams), and the test replays them from many source ports, on many loopback
// addresses or on one, answering a Retry (as a sender that owns its addresses would) or not (as
// one that forges them). Asserted are the bounds: how many of them get a handshake started (a
// server flight comes back), the memory the flood adds, and that a real client still gets in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/limits.hpp"
#include "reliability_support.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::Clock;
using reliability::Identity;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRetryAbove = nq::limits::handshakes_before_retry;
constexpr std::size_t kHardCap = nq::limits::handshakes_in_flight;
constexpr std::size_t kShareAbove = nq::limits::handshakes_before_address_share;
// What a flood may add to this process: a generous figure per handshake in flight, and room for
// the allocator's and the test's own noise. Without the bound, 2,000 forged Initials took 190 MB.
constexpr std::size_t kBytesPerHandshake = 128 << 10;
constexpr std::size_t kSlackBytes = 16 << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

// Resident memory of this process; a sanitizer's allocator keeps freed memory, so only a plain
// build's figure says anything.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Loopback addresses (host order) for senders other than the endpoints' own 127.0.0.1.
constexpr std::uint32_t kOneSender = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kOtherSender = 0x7f000003;

// An address (host order) as text.
std::string dotted(std::uint32_t host) {
  in_addr address{htonl(host)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}
// A different address for each of `n` senders: 127.0.1.1 and up.
std::vector<std::uint32_t> many_senders(std::size_t n) {
  std::vector<std::uint32_t> hosts;
  for (std::size_t i = 1; i <= n; ++i) hosts.push_back(0x7f000100 + static_cast<std::uint32_t>(i));
  return hosts;
}

// A non-blocking UDP socket on a loopback address (127.0.0.1 unless given) with a system-chosen port.
class Port {
 public:
  explicit Port(std::uint32_t host = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(host);
    socklen_t length = sizeof address_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0)
      throw std::runtime_error("bind");
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() { ::close(fd_); }

  int fd() const { return fd_; }
  const sockaddr_in& address() const { return address_; }
  std::string text() const {
    return dotted(ntohl(address_.sin_addr.s_addr)) + ":" + std::to_string(ntohs(address_.sin_port));
  }
  void send(const Bytes& datagram, const sockaddr_in& to) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::optional<Bytes> receive(sockaddr_in* from = nullptr) const {
    Bytes buffer(65536);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    if (from != nullptr) *from = sender;
    return buffer;
  }
  // Waits up to `limit` for a datagram.
  std::optional<Bytes> receive_within(std::chrono::milliseconds limit, sockaddr_in* from = nullptr) const {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return receive(from);
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The parts of a QUIC v1 long header the test needs; the rest of a packet stays opaque.
struct LongHeader {
  enum Type { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3 };
  int type = 0;
  Bytes dcid;
  Bytes scid;
  std::size_t token_at = 0;  // Initial: where its token starts, and its length
  std::size_t token_length = 0;
};

std::optional<LongHeader> long_header(const Bytes& d) {
  if (d.size() < 7 || (d[0] & 0x80) == 0) return std::nullopt;
  if (d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) return std::nullopt;  // version negotiation
  LongHeader h;
  h.type = (d[0] & 0x30) >> 4;
  std::size_t at = 5;
  const std::size_t dcid_length = d[at++];
  if (at + dcid_length + 1 > d.size()) return std::nullopt;
  h.dcid.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + dcid_length));
  at += dcid_length;
  const std::size_t scid_length = d[at++];
  if (at + scid_length > d.size()) return std::nullopt;
  h.scid.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + scid_length));
  at += scid_length;
  if (h.type == LongHeader::Initial && at < d.size()) {
    const std::size_t prefix = std::size_t{1} << (d[at] >> 6);
    if (at + prefix > d.size()) return std::nullopt;
    std::size_t length = d[at] & 0x3f;
    for (std::size_t i = 1; i < prefix; ++i) length = (length << 8) | d[at + i];
    h.token_at = at + prefix;
    h.token_length = length;
  }
  return h;
}

// Events of one runtime, taken on the test thread and kept.
class Events {
 public:
  explicit Events(NorvaneQuicRuntime* rt) : rt_(rt) {}

  template <class Match>
  std::optional<NorvaneQuicEvent> wait(Match match, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (; scanned_ < seen_.size(); ++scanned_)
        if (match(seen_[scanned_])) return seen_[scanned_++];
      if (Clock::now() >= deadline) return std::nullopt;
      take(20);
    }
  }
  // Takes what arrives within `quiet` of the previous event.
  void settle(int quiet_ms) {
    while (take(quiet_ms)) {
    }
  }
  template <class Match>
  std::size_t count(Match match) const {
    std::size_t n = 0;
    for (const auto& e : seen_) n += match(e) ? 1 : 0;
    return n;
  }
  std::uint64_t stream_bytes(std::uint64_t stream) const { return bytes_.contains(stream) ? bytes_.at(stream) : 0; }

 private:
  bool take(int timeout_ms) {
    NorvaneQuicEvent e{};
    uint32_t length = 0;
    const int32_t rc = norvane_quic_next_event(rt_, timeout_ms, &e, buffer_.data(),
                                               static_cast<int32_t>(buffer_.size()), &length);
    if (rc != NORVANE_QUIC_EVENT_DELIVERED) return false;
    if (e.kind == NORVANE_QUIC_EVENT_STREAM_DATA) bytes_[e.stream_id] += e.payload_len;
    seen_.push_back(e);
    return true;
  }

  NorvaneQuicRuntime* rt_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(70000);
  std::vector<NorvaneQuicEvent> seen_;
  std::size_t scanned_ = 0;
  std::map<std::uint64_t, std::uint64_t> bytes_;
};

auto kind_is(std::uint32_t kind, std::uint64_t connection = 0) {
  return [=](const NorvaneQuicEvent& e) {
    return e.kind == kind && (connection == 0 || e.connection_id == connection);
  };
}

// Client Initials made by the library's client. Each attempt is a connection of `runtime`'s
// endpoint towards `capture`, which keeps the attempt's first datagram; the connections stay
// open, so that they can still follow a Retry.
struct Attempts {
  std::vector<Bytes> initials;
  std::map<Bytes, std::size_t> by_client_id;  // the client's source ID: which attempt a packet belongs to
};

Attempts make_initials(NorvaneQuicRuntime* rt, uint64_t endpoint, const Port& capture, std::size_t count) {
  Attempts attempts;
  constexpr std::size_t kBatch = 64;
  while (attempts.initials.size() < count) {
    const std::size_t wanted = std::min(count, attempts.initials.size() + kBatch);
    for (std::size_t i = attempts.initials.size(); i < wanted; ++i) {
      uint64_t connection = 0;
      EXPECT_EQ(norvane_quic_connection_open(rt, endpoint, capture.text().c_str(), nullptr, nullptr, &connection), 0);
    }
    while (attempts.initials.size() < wanted) {
      auto datagram = capture.receive_within(10s);
      if (!datagram) throw std::runtime_error("the client sent no Initial");
      const auto header = long_header(*datagram);
      if (!header || header->type != LongHeader::Initial || datagram->size() < 1200) continue;
      if (attempts.by_client_id.emplace(header->scid, attempts.initials.size()).second)
        attempts.initials.push_back(std::move(*datagram));  // a retransmission is not a new attempt
    }
  }
  return attempts;
}

// What the flooded endpoint answered, by attempt.
struct Answers {
  std::set<std::size_t> started;  // a server flight came back: a handshake was started
  std::set<std::size_t> retried;  // a Retry came back
};

// Replays attempts [first, first + count) from `ports` source ports, on the `hosts` addresses in
// turn. With `follow`, Retries go
// to the client that made the attempt, and what it sends next (its Initial with the token) is
// replayed from the same source port; server flights are never passed on, so no handshake ends.
class Flood {
 public:
  Flood(const Attempts& attempts, const sockaddr_in& server, std::size_t ports, const std::vector<std::uint32_t>& hosts,
        const Port& capture, const sockaddr_in& client)
      : attempts_(attempts), server_(server), sockets_(ports), capture_(capture), client_(client) {
    for (std::size_t i = 0; i < ports; ++i) sockets_[i].emplace(hosts[i % hosts.size()]);
  }

  // Ends once no attempt has had its first answer for a while, and in any case well within the
  // handshake timeout of the first handshakes started, so that none of them has ended (and made
  // room) while the flood runs.
  void run(std::size_t first, std::size_t count, bool follow) {
    follow_ = follow;
    const auto deadline = Clock::now() + 8s;
    constexpr std::size_t kBurst = 16;  // what a socket buffer of the smallest size still takes
    for (std::size_t i = first; i < first + count; ++i) {
      sockets_[i % sockets_.size()]->send(attempts_.initials[i], server_);
      if ((i - first) % kBurst == kBurst - 1) pump(2ms);
    }
    auto progress_at = Clock::now();
    std::size_t answered = 0;
    while (Clock::now() < deadline && Clock::now() - progress_at < 1500ms) {
      pump(50ms);
      const std::size_t now_answered = answers_.started.size() + answers_.retried.size();
      if (now_answered != answered) {
        answered = now_answered;
        progress_at = Clock::now();
      }
    }
  }

  const Answers& answers() const { return answers_; }

 private:
  // Handles what arrives until nothing has for `quiet`.
  void pump(std::chrono::milliseconds quiet) {
    std::vector<pollfd> fds;
    for (const auto& port : sockets_) fds.push_back({port->fd(), POLLIN, 0});
    fds.push_back({capture_.fd(), POLLIN, 0});
    while (::poll(fds.data(), fds.size(), static_cast<int>(quiet.count())) > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if ((fds[k].revents & POLLIN) == 0) continue;
        const Port& port = k < sockets_.size() ? *sockets_[k] : capture_;
        while (auto datagram = port.receive()) {
          if (k < sockets_.size()) {
            from_server(*datagram);
          } else {
            from_client(*datagram);
          }
        }
      }
      quiet = std::min(quiet, std::chrono::milliseconds(2));
    }
  }

  void from_server(const Bytes& datagram) {
    const auto header = long_header(datagram);
    if (!header) return;
    const auto it = attempts_.by_client_id.find(header->dcid);
    if (it == attempts_.by_client_id.end()) return;
    if (header->type == LongHeader::Retry) {
      answers_.retried.insert(it->second);
      if (follow_) capture_.send(datagram, client_);
    } else {
      answers_.started.insert(it->second);
    }
  }

  void from_client(const Bytes& datagram) {
    if (!follow_) return;
    const auto header = long_header(datagram);
    if (!header) return;
    const auto it = attempts_.by_client_id.find(header->scid);
    if (it == attempts_.by_client_id.end()) return;
    sockets_[it->second % sockets_.size()]->send(datagram, server_);
  }

  const Attempts& attempts_;
  const sockaddr_in server_;
  std::vector<std::optional<Port>> sockets_;  // not movable: made in place
  const Port& capture_;
  const sockaddr_in client_;
  bool follow_ = false;
  Answers answers_;
};

// A listening runtime, a runtime whose client makes the flood's Initials, and the socket that
// takes them.
struct Sides {
  NorvaneQuicRuntime* server_rt = nullptr;
  NorvaneQuicRuntime* client_rt = nullptr;
  Identity server_identity, client_identity;
  std::string server_text;
  uint64_t server_ep = 0, client_ep = 0;
  sockaddr_in server{}, client{};
  Port capture;

  Sides() {
    EXPECT_EQ(norvane_quic_runtime_open(&server_rt), 0);
    EXPECT_EQ(norvane_quic_runtime_open(&client_rt), 0);
    server_ep = reliability::open_endpoint(server_rt, server_identity, true, &server_text);
    std::string client_text;
    client_ep = reliability::open_endpoint(client_rt, client_identity, false, &client_text);
    server = loopback(static_cast<std::uint16_t>(std::stoi(server_text.substr(server_text.rfind(':') + 1))));
    client = loopback(static_cast<std::uint16_t>(std::stoi(client_text.substr(client_text.rfind(':') + 1))));
  }
  ~Sides() {
    norvane_quic_runtime_close(client_rt);
    norvane_quic_runtime_close(server_rt);
  }
};

// Sends one unused Initial from a new port: a Retry back means the endpoint holds at least the
// Retry threshold of handshakes now, or the sender's address its bound of unproven ones.
bool answered_with_retry(const Bytes& initial, const sockaddr_in& server, std::uint32_t host = INADDR_LOOPBACK) {
  Port probe(host);
  probe.send(initial, server);
  while (auto datagram = probe.receive_within(5s)) {
    const auto header = long_header(*datagram);
    if (header) return header->type == LongHeader::Retry;
  }
  return false;
}

// Connects a new client of the library from `host` to the flooded endpoint and waits until both
// sides have the connection (its identifier on the client goes to *connection).
void real_client_gets_in(Sides& sides, Events& client_events, Events& server_events, uint64_t* connection,
                         std::uint32_t host = INADDR_LOOPBACK) {
  Identity real;
  const uint64_t ep = reliability::open_endpoint(sides.client_rt, real, false, nullptr, dotted(host));
  ASSERT_EQ(norvane_quic_connection_open(sides.client_rt, ep, sides.server_text.c_str(), nullptr,
                                         sides.server_identity.id, connection),
            0);
  const auto first = client_events.wait([&](const NorvaneQuicEvent& e) { return e.connection_id == *connection; });
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  const auto accepted = server_events.wait(kind_is(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(std::memcmp(accepted->peer_id, real.id, 32), 0);
}

// A forging flood: no Retry is followed. Handshakes are started for the first clients only, up to
// the Retry threshold; every later one gets a Retry, which costs no state. A real client still
// gets in (through a Retry, as the endpoint is past its threshold) and moves data.
TEST(ReliabilityFlood, ForgedSourcesStartAtMostTheRetryThresholdAndARealClientGetsIn) {
  reliability::Watchdog watchdog(240s);
  Sides sides;
  const std::size_t count = kPlainAllocator ? 2000 : 600;
  watchdog.phase("making Initials");
  const Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, count + 1);

  const std::size_t before = resident_bytes();
  watchdog.phase("flood");
  Flood flood(attempts, sides.server, 128, many_senders(128), sides.capture, sides.client);
  flood.run(0, count, false);
  const std::size_t after = resident_bytes();
  const std::size_t grown = after > before ? after - before : 0;
  const Answers& answers = flood.answers();
  EXPECT_LE(answers.started.size(), kRetryAbove);
  EXPECT_GE(answers.retried.size(), count / 2) << "the flood did not reach past the threshold";
  if (kPlainAllocator)
    EXPECT_LT(grown, kRetryAbove * kBytesPerHandshake + kSlackBytes) << "the flood added " << (grown >> 20) << " MiB";

  watchdog.phase("real client");
  Events client_events(sides.client_rt);
  Events server_events(sides.server_rt);
  uint64_t connection = 0;
  real_client_gets_in(sides, client_events, server_events, &connection);
  if (testing::Test::HasFatalFailure()) return;
  // The endpoint is still past its threshold, so it was when the client came: it came through a Retry.
  EXPECT_TRUE(answered_with_retry(attempts.initials[count], sides.server));

  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(sides.client_rt, connection, 0, &stream), 0);
  const Bytes chunk(64 * 1024, 0x5a);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(norvane_quic_stream_send(sides.client_rt, stream, chunk.data(), static_cast<int32_t>(chunk.size()), i == 15), 0);
  const auto fin = server_events.wait([](const NorvaneQuicEvent& e) {
    return e.kind == NORVANE_QUIC_EVENT_STREAM_DATA && (e.flags & NORVANE_QUIC_FLAG_FIN) != 0;
  });
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(server_events.stream_bytes(fin->stream_id), 16u * chunk.size());
  server_events.settle(100);
  EXPECT_EQ(server_events.count(kind_is(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED)), 1u);
}

// A flood from addresses the sender owns follows every Retry: it gets past the threshold, but no
// further than the hard bound; beyond it Initials are dropped unanswered.
TEST(ReliabilityFlood, ClientsThatFollowRetryStartAtMostTheHardBound) {
  reliability::Watchdog watchdog(240s);
  Sides sides;
  const std::size_t count = kHardCap + kHardCap / 4;
  watchdog.phase("making Initials");
  const Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, count);

  const std::size_t before = resident_bytes();
  watchdog.phase("flood");
  Flood flood(attempts, sides.server, 64, many_senders(64), sides.capture, sides.client);
  flood.run(0, count, true);
  const std::size_t after = resident_bytes();
  const std::size_t grown = after > before ? after - before : 0;
  const Answers& answers = flood.answers();
  EXPECT_LE(answers.started.size(), kHardCap);
  EXPECT_GT(answers.started.size(), kRetryAbove) << "no client got past the threshold with its token";
  EXPECT_LT(answers.started.size(), count) << "no Initial was dropped";
  if (kPlainAllocator)
    EXPECT_LT(grown, kHardCap * kBytesPerHandshake + kSlackBytes) << "the flood added " << (grown >> 20) << " MiB";
  Events server_events(sides.server_rt);
  server_events.settle(100);
  EXPECT_EQ(server_events.count(kind_is(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED)), 0u);
}

// Sends `initial` from `owner` to an endpoint past its Retry threshold, passes the Retry to the
// client that made the attempt, and returns what that client sends next: its Initial with the token.
std::optional<Bytes> initial_with_token(const Sides& sides, const Bytes& initial, const Port& owner) {
  owner.send(initial, sides.server);
  std::optional<Bytes> retry;
  while (!retry) {
    auto datagram = owner.receive_within(5s);
    if (!datagram) return std::nullopt;
    const auto header = long_header(*datagram);
    if (header && header->type == LongHeader::Retry) retry = std::move(datagram);
  }
  sides.capture.send(*retry, sides.client);
  const Bytes client_id = long_header(initial)->scid;
  for (;;) {
    auto datagram = sides.capture.receive_within(5s);
    if (!datagram) return std::nullopt;
    const auto header = long_header(*datagram);
    if (header && header->type == LongHeader::Initial && header->scid == client_id && header->token_length > 0)
      return datagram;
  }
}

// The endpoint's first answer to `datagram` from `port`: a handshake starts (a flight, padded to
// 1200 bytes at least) or a close (a small Initial).
std::optional<Bytes> answer(const Port& port, const Bytes& datagram, const sockaddr_in& server) {
  port.send(datagram, server);
  return port.receive_within(5s);
}

// Passes datagrams between one client and a server, and counts the server's Retry packets.
class Relay {
 public:
  explicit Relay(const sockaddr_in& server) : server_(server), thread_([this] { run(); }) {}
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return toward_client_.text(); }
  int retries() const { return retries_; }

 private:
  void run() {
    sockaddr_in client{};
    bool known = false;
    while (!stop_) {
      pollfd fds[2] = {{toward_client_.fd(), POLLIN, 0}, {toward_server_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      sockaddr_in from{};
      while (auto datagram = toward_client_.receive(&from)) {
        client = from;
        known = true;
        toward_server_.send(*datagram, server_);
      }
      while (auto datagram = toward_server_.receive(&from)) {
        if (!same(from, server_) || !known) continue;
        const auto header = long_header(*datagram);
        if (header && header->type == LongHeader::Retry) ++retries_;
        toward_client_.send(*datagram, client);
      }
    }
  }

  const sockaddr_in server_;
  Port toward_client_;
  Port toward_server_;
  std::atomic<int> retries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Past the threshold: our client follows the Retry and the connection works (the server's
// transport parameters name the original and the Retry's connection IDs, which the client
// checks). The token proves only what it was made for: replayed from another port, or altered,
// it is answered with a close (a small Initial), never with a handshake.
TEST(ReliabilityFlood, RetryRoundTripAndTokensBoundToTheirAddress) {
  reliability::Watchdog watchdog(120s);
  Sides sides;
  watchdog.phase("filling to the threshold");
  const Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, kRetryAbove + 2);
  Flood fill(attempts, sides.server, 8, many_senders(8), sides.capture, sides.client);
  fill.run(0, kRetryAbove, false);
  ASSERT_EQ(fill.answers().started.size(), kRetryAbove);

  watchdog.phase("real client through a relay");
  Relay relay(sides.server);
  Identity real;
  std::string unused;
  const uint64_t real_ep = reliability::open_endpoint(sides.client_rt, real, false, &unused);
  uint64_t connection = 0;
  ASSERT_EQ(norvane_quic_connection_open(sides.client_rt, real_ep, relay.address().c_str(), nullptr,
                                         sides.server_identity.id, &connection),
            0);
  Events client_events(sides.client_rt);
  Events server_events(sides.server_rt);
  const auto first = client_events.wait([&](const NorvaneQuicEvent& e) { return e.connection_id == connection; });
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  EXPECT_EQ(relay.retries(), 1);
  const auto accepted = server_events.wait(kind_is(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED));
  ASSERT_TRUE(accepted.has_value());
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(norvane_quic_connection_send_datagram(sides.client_rt, connection, ping, sizeof ping), 0);
  ASSERT_TRUE(server_events.wait(kind_is(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, accepted->connection_id)));

  watchdog.phase("tokens");
  // One more attempt gets its Retry; its client comes back with the token.
  Port owner;
  const auto with_token = initial_with_token(sides, attempts.initials[kRetryAbove], owner);
  ASSERT_TRUE(with_token.has_value());
  Port stranger;
  const auto replayed = answer(stranger, *with_token, sides.server);
  ASSERT_TRUE(replayed.has_value());
  ASSERT_TRUE(long_header(*replayed).has_value());
  EXPECT_EQ(long_header(*replayed)->type, LongHeader::Initial);
  EXPECT_LT(replayed->size(), 1200u) << "a token replayed from another port started a handshake";

  Bytes altered = *with_token;
  altered[long_header(altered)->token_at + long_header(altered)->token_length - 1] ^= 0x01;
  const auto refused = answer(owner, altered, sides.server);
  ASSERT_TRUE(refused.has_value());
  EXPECT_LT(refused->size(), 1200u) << "an altered token started a handshake";

  const auto admitted = answer(owner, *with_token, sides.server);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_GE(admitted->size(), 1200u) << "the token did not let its owner in";
}

// A token proves its address for retry_token_lifetime_ms: two made at once, one used at once
// (admitted), the other only once the lifetime has passed (answered with a close).
TEST(ReliabilityFlood, RetryTokenExpiresAfterItsLifetime) {
  reliability::Watchdog watchdog(120s);
  Sides sides;
  const Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, kRetryAbove + 2);
  Flood fill(attempts, sides.server, 8, many_senders(8), sides.capture, sides.client);
  fill.run(0, kRetryAbove, false);
  ASSERT_EQ(fill.answers().started.size(), kRetryAbove);
  Port first_owner, second_owner;
  const auto first = initial_with_token(sides, attempts.initials[kRetryAbove], first_owner);
  const auto second = initial_with_token(sides, attempts.initials[kRetryAbove + 1], second_owner);
  ASSERT_TRUE(first && second);
  const auto fresh = answer(first_owner, *first, sides.server);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_GE(fresh->size(), 1200u) << "a fresh token did not let its owner in";

  std::this_thread::sleep_for(std::chrono::milliseconds(nq::limits::retry_token_lifetime_ms) + 500ms);
  const auto stale = answer(second_owner, *second, sides.server);
  ASSERT_TRUE(stale.has_value());
  EXPECT_LT(stale->size(), 1200u) << "an expired token started a handshake";
}

// One address that owns itself and follows every Retry, from many ports, never finishing a
// handshake: once shares apply it gets no more, so it holds at most the handshakes below that
// point, and a client on another address still gets in. Its handshakes are all still held after that (one
// more attempt of the address, with its token, is dropped), so the client did not just wait for
// them to time out.
TEST(ReliabilityFlood, OneAddressThatFollowsRetryHoldsItsShareAndOthersStillGetIn) {
  reliability::Watchdog watchdog(120s);
  Sides sides;
  const std::size_t count = kHardCap + kHardCap / 4;
  watchdog.phase("making Initials");
  Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, count + 1);
  // The last attempt is kept apart: the flood must not know it (nor pass on its retransmissions).
  const Bytes spare = attempts.initials.back();
  attempts.initials.pop_back();
  attempts.by_client_id.erase(long_header(spare)->scid);

  watchdog.phase("flood");
  Flood flood(attempts, sides.server, 64, {kOneSender}, sides.capture, sides.client);
  flood.run(0, count, true);
  const Answers& answers = flood.answers();
  EXPECT_LE(answers.started.size(), kShareAbove) << "one address took the handshakes kept for others";
  EXPECT_GT(answers.started.size(), kRetryAbove) << "clients of the address that proved it were not admitted";

  watchdog.phase("client on another address");
  {
    Events client_events(sides.client_rt);
    Events server_events(sides.server_rt);
    uint64_t connection = 0;
    real_client_gets_in(sides, client_events, server_events, &connection, kOtherSender);
    if (testing::Test::HasFatalFailure()) return;
  }

  watchdog.phase("the flood still holds its handshakes");
  Port owner(kOneSender);
  const auto with_token = initial_with_token(sides, spare, owner);
  ASSERT_TRUE(with_token.has_value()) << "a new client of the address got no Retry";
  owner.send(*with_token, sides.server);
  EXPECT_FALSE(owner.receive_within(1500ms).has_value()) << "the address got a handshake past its bound";
}

// A sender that forges one address (here: does not follow the Retry) gets only the handshakes
// below the Retry threshold; later Initials from there get a Retry, and the address's real owner
// follows it and gets in while the forged handshakes are still held.
TEST(ReliabilityFlood, AForgedAddressLeavesItsOwnerARetry) {
  reliability::Watchdog watchdog(120s);
  Sides sides;
  const std::size_t count = kRetryAbove + kRetryAbove / 4;
  const Attempts attempts = make_initials(sides.client_rt, sides.client_ep, sides.capture, count + 1);
  watchdog.phase("forged flood");
  Flood flood(attempts, sides.server, 8, {kOneSender}, sides.capture, sides.client);
  flood.run(0, count, false);
  EXPECT_EQ(flood.answers().started.size(), kRetryAbove);
  EXPECT_EQ(flood.answers().retried.size(), count - kRetryAbove);

  watchdog.phase("the owner");
  Events client_events(sides.client_rt);
  Events server_events(sides.server_rt);
  uint64_t connection = 0;
  real_client_gets_in(sides, client_events, server_events, &connection, kOneSender);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(answered_with_retry(attempts.initials[count], sides.server, kOneSender))
      << "the forged handshakes were gone before the owner got in";
}

}  // namespace
