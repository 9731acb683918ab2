// The QUIC engine over real UDP on loopback with real TLS 1.3 handshakes: two of our endpoints
// against each other, under each trust mode, on IPv4 and IPv6.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "identity/peer_id.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "async/waker.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Bounds one wait, not a whole test: handshake() waits twice, so it may take up to 60 s before
// aborting. Steps that move bulk data or sit out the idle timeout pass a larger limit of their
// own.
constexpr auto kLimit = 30s;

// An io_context run by two threads, like the library's runtime. Every wait of a test is bounded:
// a test that hangs aborts with a message rather than blocking the suite.
class Loop {
 public:
  // The guard exists before the threads start, because run() returns at once on a context that has
  // no work, and both threads would end before the first coroutine is spawned.
  Loop() : work_(asio::make_work_guard(context_)) {
    // With two threads, coroutines spawned separately can run truly in parallel, so what two of
    // them share must tolerate that.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Destroying a joinable std::thread terminates the program, so the threads are joined here even
  // when a test leaves early through an ASSERT.
  ~Loop() { halt(); }
  // Stops running handlers: everything on this loop goes silent, as if its host vanished.
  void halt() {
    work_.reset();
    // Dropping the guard alone would let run() go on until all pending work is done; stop() makes
    // it return with timers and socket operations still outstanding. The joinable() test below
    // lets halt() run twice, once from a test and again from the destructor.
    context_.stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  asio::io_context& context() { return context_; }

  // co_spawn's future needs a default-constructible result; the optional provides one.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    // With use_future, an exception that leaves the coroutine is stored in the future and rethrown
    // by get() on the test's thread, where gtest reports it.
    return asio::co_spawn(context_, wrap(std::move(task)), asio::use_future);
  }

  // Blocks the calling thread, so it belongs on the test's thread and not inside a coroutine of
  // the loop. The future is consumed: a second get on the same one is not possible.
  template <class T>
  static T get(std::future<std::optional<T>>& future, std::chrono::seconds limit = kLimit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a test step did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    // The optional is engaged whenever get() returns normally, since wrap() co_returns a T; a
    // failed coroutine throws from get() before the dereference.
    return std::move(*future.get());
  }

  // Spawns and waits in one step, so nothing else the test thread should do can overlap it. Where
  // two coroutines need each other, at least one has to go through spawn() first, as handshake()
  // does with both.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = kLimit) {
    auto future = spawn(std::move(task));
    return get(future, limit);
  }

 private:
  // Takes the task by value so that it lives in this coroutine's frame until it has finished; the
  // T it yields converts to an engaged optional.
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  // Declared first and therefore destroyed last: the guard and the threads both refer to the
  // context.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Every call generates a new key, so two calls give two different peer IDs. The tests use this to
// get a peer ID that belongs to nobody in the handshake.
std::shared_ptr<const RpkIdentity> new_identity() { return RpkIdentity::generate().value(); }

// Port 0 lets the system pick a free port, so tests do not collide; address_of() finds out
// afterwards which one it was.
udp::endpoint any_port(const char* address) { return {asio::ip::make_address(address), 0}; }

// Only the port comes from the endpoint. The host is given by the caller, because the address to
// dial need not be the one the socket was bound to, for example with a wildcard bind.
udp::endpoint address_of(const QuicEndpoint& endpoint, const char* host) {
  return {asio::ip::make_address(host), endpoint.local_addr().value().port()};
}

// The one policy is used for both directions, so the endpoint can accept and also dial. A bind
// failure throws, which gtest turns into a failure of the running test, and callers get a usable
// endpoint or nothing.
QuicEndpoint listening(Loop& loop, std::shared_ptr<const RpkIdentity> identity, TrustPolicy policy,
                       const char* host = "127.0.0.1", QuicConfig config = {}) {
  auto bound = QuicEndpoint::bind_dual(loop.context(), any_port(host), std::move(identity), policy, policy, config);
  if (!bound) throw std::runtime_error(bound.error().display());
  return std::move(bound).value();
}

// Sets up an endpoint with a client policy only; BindErrorsAndLocalAddress checks that
// server_policy() is then empty.
QuicEndpoint client_only(Loop& loop, std::shared_ptr<const RpkIdentity> identity, TrustPolicy policy,
                         const char* host = "127.0.0.1", QuicConfig config = {}) {
  auto bound = QuicEndpoint::bind_client(loop.context(), any_port(host), std::move(identity), policy, config);
  if (!bound) throw std::runtime_error(bound.error().display());
  return std::move(bound).value();
}

// Accepts the next attempt; an endpoint that stopped accepting yields an error.
asio::awaitable<Result<QuicConnection>> accept_one(QuicEndpoint endpoint) {
  // The endpoint parameter is a copy held in the coroutine's frame, so the handle stays valid
  // however long the accept waits. An empty attempt means that accepting has ended, not that a
  // handshake failed.
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) co_return NorvaneQuicError::connection("accepting ended");
  co_return co_await endpoint.finish_incoming(std::move(*attempt));
}

// Each side has its own Result, because one can fail in a different way, or at a different moment,
// than the other. Check a side before using -> on it.
struct Pair {
  Result<QuicConnection> server;
  Result<QuicConnection> client;
};

Pair handshake(Loop& loop, QuicEndpoint& server, QuicEndpoint& client, const char* host = "127.0.0.1",
               std::optional<PeerId> expected = std::nullopt) {
  // Both sides are spawned before either is waited for. Waiting for the accept first would block
  // until the limit, since no client would have been started.
  auto accepted = loop.spawn(accept_one(server));
  auto connected = loop.spawn(client.connect(address_of(server, host), "peer.test", expected));
  auto client_side = Loop::get(connected);
  // A refused client never completes on the server; it ends when the server's attempt fails.
  auto server_side = Loop::get(accepted);
  return {std::move(server_side), std::move(client_side)};
}

// Moves the bytes into an immutable shared buffer, the form the stream writes take. The caller's
// vector is moved from, not copied, when it is passed with std::move or is a temporary.
SharedBytes shared(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// The same size and seed give the same bytes on every platform, as the standard fixes the output
// of mt19937, so a receiver's data can be compared with a pattern made again. Each byte is the low
// 8 bits of one 32-bit output.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Reads until the end of the stream; the outcome that ended it is returned with the bytes.
asio::awaitable<std::pair<Bytes, ReadResult>> read_all(RecvStream stream) {
  Bytes all;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ReadResult r = co_await stream.read(buffer);
    // Fin, a reset and a failure all end the loop, and the bytes read so far are returned in each
    // case. Callers must look at the kind before they take the data as complete.
    if (r.kind != ReadResult::Kind::Data) co_return std::pair{std::move(all), r};
    // Only the first r.bytes of the buffer are valid; the rest is left over from earlier reads.
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
  }
}

// How one side of a handshake ended.
struct Outcome {
  // Set on success only. On failure, text says what went wrong; error stays empty when no
  // handshake took place, for example when start_connect itself returned an error or accepting had
  // ended.
  std::optional<QuicConnection> connection;
  std::optional<ConnectionError> error;  // the connection error, when the handshake failed
  std::string text;                      // the library error's display text, on failure
  explicit operator bool() const { return connection.has_value(); }
};

// Drives a started handshake to its end by waker rather than by awaiting a Result, because the
// PendingConnection also gives the structured ConnectionError with kind and code. Failures come
// back inside the Outcome, so a caller can compare both sides after a refusal.
asio::awaitable<Outcome> settle(Result<PendingConnection> started) {
  Outcome outcome;
  if (!started) {
    outcome.text = started.error().display();
    co_return outcome;
  }
  PendingConnection pending = std::move(started).value();
  // Subscribing comes before the first ready() check. The other way round, a handshake that
  // finished between the check and the subscription would have no waker to notify, and the loop
  // could wait forever.
  auto waker = async::Waker::create();
  pending.subscribe(waker);
  while (!pending.ready()) co_await waker->wait();
  // Kept apart from the library error below, which contributes only its display text; has_code()
  // needs the kind and the number.
  outcome.error = pending.error();
  // Two layers: the outer optional is empty while there is no result, the inner Result tells
  // success from failure. The first test should not succeed after ready() and gets its own text so
  // that it stands out in a failure message.
  auto result = pending.try_result();
  if (!result) {
    outcome.text = "ready but without a result";
  } else if (*result) {
    outcome.connection = std::move(*result).value();
  } else {
    outcome.text = result->error().display();
  }
  co_return outcome;
}

// Like accept_one(), but it goes through accept() and settle() instead of finish_incoming(), so
// that a failed handshake keeps its error code.
asio::awaitable<Outcome> accept_outcome(QuicEndpoint endpoint) {
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) co_return Outcome{std::nullopt, std::nullopt, "accepting ended"};
  co_return co_await settle(endpoint.accept(std::move(*attempt)));
}

// The client counterpart of accept_outcome(). An error that start_connect reports at once, before
// any handshake, also arrives as a failed Outcome, with text but no error.
asio::awaitable<Outcome> connect_outcome(QuicEndpoint endpoint, udp::endpoint remote, std::optional<PeerId> expected) {
  co_return co_await settle(endpoint.start_connect(remote, "peer.test", expected));
}

struct Sides {
  Outcome server;
  Outcome client;
};

// Does for Outcome what handshake() does for Result, with the same order: spawn both, then wait
// for the client, then for the server. Tests that check alerts or close codes use this one.
Sides connect_pair(Loop& loop, QuicEndpoint& server, QuicEndpoint& client, const char* host = "127.0.0.1",
                   std::optional<PeerId> expected = std::nullopt) {
  auto accepted = loop.spawn(accept_outcome(server));
  auto connected = loop.spawn(connect_outcome(client, address_of(server, host), expected));
  auto client_side = Loop::get(connected);
  auto server_side = Loop::get(accepted);
  return {std::move(server_side), std::move(client_side)};
}

// False when there is no error at all, so a handshake that succeeded unexpectedly fails the check
// instead of dereferencing an empty optional.
bool has_code(const std::optional<ConnectionError>& error, ConnectionError::Kind kind, std::uint64_t code) {
  return error && error->kind == kind && error->code == code;
}

// Text for failure messages; the kind appears as its enumerator's number.
std::string describe(const std::optional<ConnectionError>& error) {
  if (!error) return "no connection error";
  return std::to_string(static_cast<int>(error->kind)) + " code " + std::to_string(error->code) + ": " +
         error->to_string();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// TLS alerts the handshake refusals carry, as QUIC transport error codes (0x100 + alert).
constexpr std::uint64_t kAccessDenied = 0x131;
// Alert 120 is 0x78, so the code is 0x100 + 0x78 = 0x178.
constexpr std::uint64_t kNoApplicationProtocol = 0x178;
// A plain transport error code without the 0x100 offset: the refusal comes from QUIC itself and
// not from a TLS alert.
constexpr std::uint64_t kConnectionRefused = 0x02;

// --- handshakes ---

TEST(TransportHandshake, TwoEndpointsExchangeStreamData) {
  Loop loop;
  auto server_identity = new_identity();
  auto client_identity = new_identity();
  auto server = listening(loop, server_identity, TrustPolicy::allow_any_rpk());
  auto client = client_only(loop, client_identity, TrustPolicy::allow_any_rpk());
  auto pair = handshake(loop, server, client);
  ASSERT_TRUE(pair.client) << pair.client.error().display();
  ASSERT_TRUE(pair.server) << pair.server.error().display();
  // Each side must report the other's identity, so the IDs are compared crosswise: the client sees
  // the server's and the server the client's.
  EXPECT_EQ(pair.client->peer_id, server_identity->peer_id());
  EXPECT_EQ(pair.server->peer_id, client_identity->peer_id());
  EXPECT_EQ(pair.client->peer_spki_der.size(), 44u);
  EXPECT_EQ(pair.client->connection->remote_address(), address_of(server, "127.0.0.1"));
  EXPECT_EQ(pair.server->connection->remote_address(), address_of(client, "127.0.0.1"));

  // Larger than the 65536-byte buffer of read_all(), so each direction needs at least two reads
  // and reassembly is exercised.
  const Bytes message = pattern(100000, 1);
  // The lambda captures nothing and takes all it needs as by-value parameters. The closure is a
  // temporary that dies at the end of this statement while the coroutine runs on; captures would
  // dangle, but parameters are copied into the coroutine's frame. The other coroutine lambdas here
  // follow the same rule.
  auto sent = loop.spawn([](QuicConnection c, Bytes m) -> asio::awaitable<bool> {
    auto opened = co_await c.connection->open_bidi();
    if (!opened) co_return false;
    auto [send, recv] = std::move(opened).value();
    if (!co_await send.write_all(shared(m))) co_return false;
    // The echo side reads up to the end of the stream before it answers, so without this finish
    // both coroutines would wait for each other.
    send.finish();
    auto [echo, end] = co_await read_all(std::move(recv));
    co_return end.kind == ReadResult::Kind::Fin && echo == m;
  }(*pair.client, message));
  auto echoed = loop.spawn([](QuicConnection c) -> asio::awaitable<bool> {
    auto accepted = co_await c.connection->accept_bidi();
    if (!accepted) co_return false;
    auto [send, recv] = std::move(accepted).value();
    auto [data, end] = co_await read_all(std::move(recv));
    if (end.kind != ReadResult::Kind::Fin) co_return false;
    if (!co_await send.write_all(shared(data))) co_return false;
    send.finish();
    // Waits until the sending half is over before the coroutine lets go of it. Done is the good
    // ending; PeerStopped would mean that the client gave up reading.
    const auto stopped = co_await send.stopped();
    co_return stopped.kind == StoppedResult::Kind::Done;
  }(*pair.server));
  EXPECT_TRUE(Loop::get(echoed));
  EXPECT_TRUE(Loop::get(sent));
}

TEST(TransportHandshake, EveryTrustModeOnIpv4AndIpv6) {
  enum class Mode { AllowAny, AllowList, Pinned };
  struct Case {
    const char* name;
    Mode mode;
    const char* host;
  };
  // Three trust modes times two address families, so six handshakes, each with new identities and
  // endpoints on the one loop.
  const Case cases[] = {
      {"allow-any v4", Mode::AllowAny, "127.0.0.1"}, {"allow-list v4", Mode::AllowList, "127.0.0.1"},
      {"pinned v4", Mode::Pinned, "127.0.0.1"},      {"allow-any v6", Mode::AllowAny, "::1"},
      {"allow-list v6", Mode::AllowList, "::1"},     {"pinned v6", Mode::Pinned, "::1"},
  };
  Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_identity = new_identity();
    auto client_identity = new_identity();
    const PeerId server_id = server_identity->peer_id();
    const PeerId client_id = client_identity->peer_id();
    // In pinned mode the server uses the allow-list as well, since pinning is the client's choice.
    // The span covers exactly one ID, the local variable itself.
    TrustPolicy server_policy = c.mode == Mode::AllowAny ? TrustPolicy::allow_any_rpk()
                                                         : TrustPolicy::allow_list(std::span(&client_id, 1));
    // A pinned attempt ignores the client's endpoint policy, so an empty allow-list proves it.
    TrustPolicy client_policy = c.mode == Mode::AllowAny    ? TrustPolicy::allow_any_rpk()
                                : c.mode == Mode::AllowList ? TrustPolicy::allow_list(std::span(&server_id, 1))
                                                            : TrustPolicy::allow_list({});
    auto server = listening(loop, server_identity, server_policy, c.host);
    auto client = client_only(loop, client_identity, client_policy, c.host);
    // An expected peer is passed in the pinned cases only; with nullopt the client's endpoint
    // policy decides.
    auto sides = connect_pair(loop, server, client, c.host,
                              c.mode == Mode::Pinned ? std::optional<PeerId>(server_id) : std::nullopt);
    ASSERT_TRUE(sides.client) << sides.client.text;
    ASSERT_TRUE(sides.server) << sides.server.text;
    EXPECT_EQ(sides.client.connection->peer_id, server_id);
    EXPECT_EQ(sides.server.connection->peer_id, client_id);
    // Compares the whole encoded public key, not just the ID, to show that the server kept what
    // the client presented.
    EXPECT_EQ(sides.server.connection->peer_spki_der,
              Bytes(client_identity->spki_der().begin(), client_identity->spki_der().end()));
  }
}

// In each case one side refuses and the other is told. The same code must appear on both: as
// TransportError where the refusal was made and as ConnectionClosed where it was received. With a
// wrong pin, the client ends with TransportError 0x131 and the server with ConnectionClosed 0x131.
TEST(TransportHandshake, RefusalsCarryTheirAlerts) {
  struct Case {
    const char* name;
    bool pin_wrong_peer;     // the client expects someone else
    bool server_lists_none;  // the server's allow-list lacks the client
    const char* server_alpn;
    const char* client_alpn;
    bool client_refuses;     // which side refuses (the other observes the alert)
    std::uint64_t alert;
  };
  const Case cases[] = {
      {"pinned to another peer", true, false, "norvane-quic-v1", "norvane-quic-v1", true, kAccessDenied},
      {"client not on the allow-list", false, true, "norvane-quic-v1", "norvane-quic-v1", false, kAccessDenied},
      {"ALPN mismatch", false, false, "a", "b", false, kNoApplicationProtocol},
  };
  Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicConfig server_config;
    // In the mismatch case the server offers only "a" and the client only "b". The server chooses
    // the protocol in TLS, so it is the refusing side there.
    server_config.alpn = c.server_alpn;
    QuicConfig client_config;
    client_config.alpn = c.client_alpn;
    auto server = listening(loop, new_identity(),
                            c.server_lists_none ? TrustPolicy::allow_list({}) : TrustPolicy::allow_any_rpk(),
                            "127.0.0.1", server_config);
    auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk(), "127.0.0.1", client_config);
    // The wrong pin is the ID of an identity made on the spot, which no endpoint holds.
    auto sides = connect_pair(loop, server, client, "127.0.0.1",
                              c.pin_wrong_peer ? std::optional<PeerId>(new_identity()->peer_id()) : std::nullopt);
    EXPECT_FALSE(sides.client);
    EXPECT_FALSE(sides.server);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(sides.client.text.rfind("QUIC connection error: ", 0), 0u) << sides.client.text;
    // Maps client and server to refusing and refused, so the two checks below serve every case.
    const Outcome& refusing = c.client_refuses ? sides.client : sides.server;
    const Outcome& refused = c.client_refuses ? sides.server : sides.client;
    EXPECT_TRUE(has_code(refused.error, ConnectionError::Kind::ConnectionClosed, c.alert)) << describe(refused.error);
    EXPECT_TRUE(has_code(refusing.error, ConnectionError::Kind::TransportError, c.alert)) << describe(refusing.error);
  }
}

TEST(TransportHandshake, AllowListEditsAffectOnlyLaterHandshakes) {
  Loop loop;
  auto client_identity = new_identity();
  const PeerId client_id = client_identity->peer_id();
  // Starts empty, so it refuses everyone. The test keeps this handle and edits the list through it
  // after the endpoint was given its copy, which works only because copies refer to one shared
  // list.
  const TrustPolicy policy = TrustPolicy::allow_list({});
  auto server = listening(loop, new_identity(), policy);
  auto client = client_only(loop, client_identity, TrustPolicy::allow_any_rpk());

  // The same two endpoints serve all three attempts, so the edits to the list are the only
  // difference between refusal, admission and refusal.
  auto refused = connect_pair(loop, server, client);
  EXPECT_FALSE(refused.client);
  EXPECT_TRUE(has_code(refused.client.error, ConnectionError::Kind::ConnectionClosed, kAccessDenied));

  ASSERT_TRUE(policy.allow_peer(client_id));
  auto admitted = connect_pair(loop, server, client);
  ASSERT_TRUE(admitted.client) << admitted.client.text;
  ASSERT_TRUE(admitted.server) << admitted.server.text;

  // Revoked while the admitted connection is still open; the next attempt must fail and the open
  // connection must not notice.
  ASSERT_TRUE(policy.revoke_peer(client_id));
  auto refused_again = connect_pair(loop, server, client);
  EXPECT_FALSE(refused_again.client);

  // The connection admitted before the revocation carries on.
  auto works = loop.run([](QuicConnection a, QuicConnection b, Bytes message) -> asio::awaitable<bool> {
    auto opened = co_await a.connection->open_uni();
    if (!opened) co_return false;
    // One coroutine plays both sides, writing before it accepts. That works because three bytes
    // fit into the flow-control window; a message beyond the window would block here with no
    // reader running.
    if (!co_await opened.value().write_all(shared(message))) co_return false;
    opened.value().finish();
    auto accepted = co_await b.connection->accept_uni();
    if (!accepted) co_return false;
    auto [data, end] = co_await read_all(std::move(accepted).value());
    co_return end.kind == ReadResult::Kind::Fin && data == message;
  }(*admitted.client.connection, *admitted.server.connection, pattern(3, 3)));
  EXPECT_TRUE(works);
  EXPECT_FALSE(admitted.client.connection->connection->closed_reason());
}

// --- closing ---

TEST(TransportClose, ApplicationCloseReachesThePeer) {
  struct Case {
    std::uint64_t code;
    std::string reason;
  };
  // The ends of the range: QUIC's variable-length integers hold 62 bits, so 2^62 - 1 is the
  // largest code that can be sent, and 0 with an empty reason is the smallest close.
  const Case cases[] = {{42, "bye"}, {0, ""}, {(1ULL << 62) - 1, "largest code"}};
  Loop loop;
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  // All rounds use the same two endpoints, so each new handshake also shows that closing a
  // connection leaves its endpoint usable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto sides = connect_pair(loop, server, client);
    ASSERT_TRUE(sides.client && sides.server);
    sides.client.connection->connection->close(c.code, c.reason);
    // Read without waiting: the local side must know its reason as soon as close() returns, while
    // the peer learns of it only when the packet arrives.
    const auto local = sides.client.connection->connection->closed_reason();
    EXPECT_TRUE(local && local->kind == ConnectionError::Kind::LocallyClosed);
    const ConnectionError seen = loop.run(sides.server.connection->connection->closed());
    EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed) << seen.to_string();
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(text_of(seen.reason), c.reason);
    // Closing again changes nothing.
    sides.client.connection->connection->close(7, "again");
    // Still LocallyClosed after a second close with another code and reason.
    EXPECT_EQ(sides.client.connection->connection->closed_reason()->kind, ConnectionError::Kind::LocallyClosed);
  }
}

TEST(TransportClose, EndpointCloseClosesConnectionsAndFreesItsPortAtOnce) {
  Loop loop;
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto first = connect_pair(loop, server, client);
  auto second = connect_pair(loop, server, client);
  ASSERT_TRUE(first.client && second.client);
  // Noted before the close, because the successor has to bind this exact address and port rather
  // than any free one.
  const udp::endpoint address = address_of(server, "127.0.0.1");

  server.close(0, "endpoint closed");
  // The port is free as soon as close returns, although both connections are in their closing
  // periods and the endpoint object lives on.
  auto successor = QuicEndpoint::bind_dual(loop.context(), address, new_identity(), TrustPolicy::allow_any_rpk(),
                                           TrustPolicy::allow_any_rpk(), QuicConfig{});
  ASSERT_TRUE(successor) << successor.error().display();
  // Two connections are checked so that closing the endpoint is seen to reach each of them, not
  // just the latest.
  for (auto* sides : {&first, &second}) {
    const ConnectionError seen = loop.run(sides->client.connection->connection->closed());
    EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 0u);
    EXPECT_EQ(text_of(seen.reason), "endpoint closed");
  }
  EXPECT_TRUE(server.accept_closed());
  // Must come back empty at once. If it waited for an attempt instead, run() would abort at its
  // limit.
  EXPECT_FALSE(loop.run(server.accept_incoming()).has_value());

  // A later attempt to the address reaches whoever holds the port now.
  auto later = connect_pair(loop, successor.value(), client);
  EXPECT_TRUE(later.client) << later.client.text;
  EXPECT_TRUE(later.server) << later.server.text;

  // A closed endpoint starts no connection of its own either.
  auto outbound = server.start_connect(address_of(client, "127.0.0.1"), "peer.test", std::nullopt);
  // The failure is returned by start_connect itself, so there is no pending handshake to settle.
  ASSERT_FALSE(outbound);
  EXPECT_EQ(outbound.error().kind(), NorvaneQuicError::Kind::Connect);
}

TEST(TransportClose, DroppedAttemptIsRefused) {
  Loop loop;
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  // Spawned and left running: the client can finish only after the server has dealt with the
  // attempt, which happens in the block below.
  auto connected = loop.spawn(connect_outcome(client, address_of(server, "127.0.0.1"), std::nullopt));
  {
    // The block limits the attempt's lifetime. Neither accept() nor finish_incoming() is called on
    // it, so its destruction at the closing brace is what tells the client no.
    auto attempt = loop.run(server.accept_incoming());
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->remote_address(), address_of(client, "127.0.0.1"));
  }  // dropped unaccepted
  auto outcome = Loop::get(connected);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(has_code(outcome.error, ConnectionError::Kind::ConnectionClosed, kConnectionRefused)) << describe(outcome.error);
}

TEST(TransportEndpoint, BindErrorsAndLocalAddress) {
  Loop loop;
  auto identity = new_identity();
  auto first = listening(loop, identity, TrustPolicy::allow_any_rpk());
  // Compares shared pointers, so the endpoint must hold the very same identity object and not an
  // equal one.
  EXPECT_EQ(first.identity(), identity);
  EXPECT_TRUE(first.server_policy().has_value());
  EXPECT_TRUE(first.client_policy().has_value());
  EXPECT_EQ(first.config().alpn, "norvane-quic-v1");
  auto local = first.local_addr();
  ASSERT_TRUE(local);
  EXPECT_NE(local->port(), 0);
  // The first endpoint still holds this address and port, so a second bind has to fail, with an
  // I/O error and not a connection error.
  auto taken = QuicEndpoint::bind_dual(loop.context(), *local, new_identity(), TrustPolicy::allow_any_rpk(),
                                       TrustPolicy::allow_any_rpk(), QuicConfig{});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), NorvaneQuicError::Kind::Io);
  EXPECT_EQ(taken.error().display().rfind("QUIC I/O or endpoint error: ", 0), 0u);

  // An IPv6 client endpoint reaches an IPv4 server through IPv4-mapped addresses.
  auto dual = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk(), "::");
  // The host is the server's address as seen from the IPv4 side; the client's own socket is bound
  // to the IPv6 wildcard.
  auto sides = connect_pair(loop, first, dual, "127.0.0.1");
  EXPECT_TRUE(sides.client) << sides.client.text;
  EXPECT_TRUE(sides.server) << sides.server.text;

  // An IPv4 socket cannot reach an IPv6 peer.
  auto v4 = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  EXPECT_FALSE(v4.server_policy().has_value());
  EXPECT_TRUE(v4.client_policy().has_value());
  // Rejected before any packet is sent, as the address family alone rules it out. Nothing needs to
  // listen on the port.
  auto refused = v4.start_connect(udp::endpoint(asio::ip::make_address("::1"), 4433), "peer.test", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NorvaneQuicError::Kind::Connect);
}

// --- streams ---

// Connected pair of our endpoints with default settings.
struct Connected {
  // Tests declare their Loop before this object, so the endpoints and connections are destroyed
  // while the loop still exists. Within the struct, destruction runs in reverse: connections
  // first, then the endpoints they came from.
  QuicEndpoint server;
  QuicEndpoint client;
  QuicConnection server_side;
  QuicConnection client_side;
};

Connected connected(Loop& loop, QuicConfig server_config = {}, QuicConfig client_config = {},
                    const char* host = "127.0.0.1") {
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk(), host, server_config);
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk(), host, client_config);
  auto sides = connect_pair(loop, server, client, host);
  // Throws with both texts, since the side that refused usually says more than the side that was
  // told.
  if (!sides.client || !sides.server) throw std::runtime_error("handshake failed: " + sides.client.text + " / " + sides.server.text);
  return {std::move(server), std::move(client), std::move(*sides.server.connection), std::move(*sides.client.connection)};
}

// The size of a transfer that outgrows every flow-control window (16 MiB for the connection,
// 8 MiB per stream at first); smaller under sanitizers, which slow everything down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kBulk = 20 * 1024 * 1024;
#else
// Three times the connection window, so the sender cannot finish unless the reader's progress
// opens the windows again. The 20 MiB used under sanitizers still exceed both windows.
constexpr std::size_t kBulk = 48 * 1024 * 1024;
#endif

// Sends `chunks` shared buffers (each the caller's, never copied) and finishes.
asio::awaitable<bool> send_chunks(SendStream send, std::vector<SharedBytes> chunks) {
  for (const auto& chunk : chunks)
    if (!co_await send.write_all(chunk)) co_return false;
  // Finishing only after the last chunk marks the true end of the data; a failed write returns
  // earlier and leaves the stream unfinished. Waiting for stopped() then turns the peer's view
  // into the result: true only if the stream ended as Done.
  send.finish();
  const auto stopped = co_await send.stopped();
  co_return stopped.kind == StoppedResult::Kind::Done;
}

// Each step xors in one byte and multiplies, with the 64-bit value wrapping around, so the result
// depends on the order of the bytes. Passing the previous result as h continues the sum: hashing
// "ab" equals hashing "b" starting from the hash of "a". How the data is split therefore makes no
// difference.
std::uint64_t checksum(std::span<const std::uint8_t> bytes, std::uint64_t h = 1469598103934665603ULL) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

TEST(TransportStreams, DataLargerThanTheWindowsArrivesInOrder) {
  Loop loop;
  auto c = connected(loop);
  std::vector<SharedBytes> chunks;
  // Must equal the default start value of checksum() and the receiver's h; all three have to
  // change together.
  std::uint64_t expected = 1469598103934665603ULL;
  // With 48 MiB this makes 50 chunks of 1000003 bytes and a last one of 331498, 51 in all.
  for (std::size_t done = 0, i = 0; done < kBulk; ++i) {
    const std::size_t size = std::min<std::size_t>(kBulk - done, 1000003);  // odd sizes cross packet borders
    // The chunk's index is its seed, so chunks differ and two of them swapped would change the
    // checksum.
    chunks.push_back(shared(pattern(size, static_cast<std::uint32_t>(i))));
    expected = checksum(*chunks.back(), expected);
    done += size;
  }
  // Hashes while reading instead of collecting the data. Reads of up to 65536 bytes do not line up
  // with the chunks, which the chained checksum allows.
  auto receiving = loop.spawn([](QuicConnection conn) -> asio::awaitable<std::pair<std::uint64_t, std::size_t>> {
    auto accepted = co_await conn.connection->accept_uni();
    if (!accepted) co_return std::pair<std::uint64_t, std::size_t>{0, 0};
    RecvStream recv = std::move(accepted).value();
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t h = 1469598103934665603ULL;
    std::size_t total = 0;
    for (;;) {
      const ReadResult r = co_await recv.read(buffer);
      // A reset or failure ends the loop just as Fin does; a transfer cut short then shows as a
      // wrong total and checksum.
      if (r.kind != ReadResult::Kind::Data) break;
      h = checksum(std::span(buffer.data(), r.bytes), h);
      total += r.bytes;
    }
    co_return std::pair{h, total};
  }(c.server_side));
  auto sending = loop.spawn([](QuicConnection conn, std::vector<SharedBytes> data) -> asio::awaitable<bool> {
    auto opened = co_await conn.connection->open_uni();
    if (!opened) co_return false;
    co_return co_await send_chunks(std::move(opened).value(), std::move(data));
  }(c.client_side, std::move(chunks)));
  // Sender and receiver run side by side, so it does not matter which future is collected first.
  EXPECT_TRUE(Loop::get(sending, 120s));
  const auto [h, total] = Loop::get(receiving, 120s);
  EXPECT_EQ(total, kBulk);
  EXPECT_EQ(h, expected);
}

// The coroutine returns an empty string on success and otherwise names the step that failed, so
// the comparison at the end prints the cause.
TEST(TransportStreams, ZeroLengthStreamFinishedAtOnce) {
  Loop loop;
  auto c = connected(loop);
  auto result = loop.run([](QuicConnection a, QuicConnection b) -> asio::awaitable<std::string> {
    auto opened = co_await a.connection->open_uni();
    if (!opened) co_return "open failed";
    SendStream send = std::move(opened).value();
    // Nothing is written, so the end marker alone has to make the stream known to the peer;
    // without it the accept below would wait in vain.
    send.finish();
    auto accepted = co_await b.connection->accept_uni();
    if (!accepted) co_return "accept failed";
    auto [data, end] = co_await read_all(std::move(accepted).value());
    if (!data.empty() || end.kind != ReadResult::Kind::Fin) co_return "not an empty finished stream";
    const auto stopped = co_await send.stopped();
    co_return stopped.kind == StoppedResult::Kind::Done ? "" : "sender not done";
  }(c.client_side, c.server_side));
  EXPECT_EQ(result, "");
}

TEST(TransportStreams, ResetAndStopCodesReachTheOtherSide) {
  Loop loop;
  auto c = connected(loop);
  // Reset: the reader sees the sender's code.
  auto reset = loop.run([](QuicConnection a, QuicConnection b) -> asio::awaitable<std::uint64_t> {
    auto opened = co_await a.connection->open_bidi();
    if (!opened) co_return 0;
    auto [send, recv] = std::move(opened).value();
    // The data goes first and the peer accepts the stream before the reset is sent, so the reader
    // is known to hold the stream when the code arrives.
    if (!co_await send.write_all(shared(pattern(5000, 5)))) co_return 0;
    auto accepted = co_await b.connection->accept_bidi();
    if (!accepted) co_return 0;
    auto [peer_send, peer_recv] = std::move(accepted).value();
    send.reset(7);
    // Some of the 5000 bytes may be delivered before the reset is seen, so Data is skipped. Any
    // other ending returns 0, which cannot be mistaken for the expected 7.
    for (;;) {
      std::vector<std::uint8_t> buffer(65536);
      const ReadResult r = co_await peer_recv.read(buffer);
      if (r.kind == ReadResult::Kind::Reset) co_return r.code;
      if (r.kind != ReadResult::Kind::Data) co_return 0;
    }
  }(c.client_side, c.server_side));
  EXPECT_EQ(reset, 7u);

  // Stop: the writer sees the reader's code, and its writes fail from then on.
  auto stop = loop.run([](QuicConnection a, QuicConnection b) -> asio::awaitable<std::string> {
    auto opened = co_await a.connection->open_uni();
    if (!opened) co_return "open failed";
    SendStream send = std::move(opened).value();
    if (!co_await send.write_all(shared(pattern(10, 6)))) co_return "write failed";
    auto accepted = co_await b.connection->accept_uni();
    if (!accepted) co_return "accept failed";
    RecvStream recv = std::move(accepted).value();
    recv.stop(9);
    // Waiting here makes sure that the peer's stop has arrived; a write tried straight after
    // recv.stop(9) could still have been accepted.
    const auto stopped = co_await send.stopped();
    if (stopped.kind != StoppedResult::Kind::PeerStopped || stopped.code != 9)
      co_return "stopped as " + std::to_string(static_cast<int>(stopped.kind)) + " code " + std::to_string(stopped.code);
    // Uses try_write because its result tells Failed from WouldBlock: a stopped stream must refuse
    // for good and not ask the writer to wait.
    const auto write = send.try_write(shared(pattern(10, 7)), 0);
    co_return write.kind == WriteResult::Kind::Failed ? "" : "write after stop accepted";
  }(c.client_side, c.server_side));
  EXPECT_EQ(stop, "");
}

TEST(TransportStreams, WriterBlockedByFlowControlIsReleasedByTheReader) {
  Loop loop;
  auto c = connected(loop);
  // Larger than the 40 MiB checked below, so a writer that is never held back would be noticed.
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  const SharedBytes data = shared(pattern(kTotal, 11));
  // Lives in the test's frame, and the coroutine gets a pointer to it. It is safe to read the
  // future before the writer is done, since only the first stall is reported.
  std::promise<std::size_t> blocked_at;
  auto blocked = blocked_at.get_future();
  auto writing = loop.spawn([](QuicConnection conn, SharedBytes data,
                               std::promise<std::size_t>* blocked_at) -> asio::awaitable<bool> {
    auto opened = co_await conn.connection->open_uni();
    if (!opened) co_return false;
    SendStream send = std::move(opened).value();
    auto waker = async::Waker::create();
    // Subscribed before the first try_write, so room that appears between a WouldBlock and the
    // wait has a waker to notify.
    send.subscribe(waker);
    bool reported = false;
    for (std::size_t offset = 0; offset < data->size();) {
      const WriteResult r = send.try_write(data, offset);
      if (r.kind == WriteResult::Kind::Failed) co_return false;
      if (r.kind == WriteResult::Kind::WouldBlock) {
        // A promise can be set once only; a second set_value would throw. Later stalls, which are
        // normal while the reader catches up, just wait.
        if (!reported) {
          blocked_at->set_value(offset);
          reported = true;
        }
        // A wake-up is only a hint: the loop tries the same offset again and waits once more if
        // there is still no room.
        co_await waker->wait();
        continue;
      }
      // A write may take only part of the buffer, so the offset moves by what was accepted and the
      // next call continues from there.
      offset += r.accepted;
    }
    send.finish();
    co_return (co_await send.stopped()).kind == StoppedResult::Kind::Done;
  }(c.client_side, data, &blocked_at));
  // Nobody reads yet: the writer must stall well before the end.
  ASSERT_EQ(blocked.wait_for(kLimit), std::future_status::ready);
  const std::size_t accepted = blocked.get();
  // The bound is loose on purpose of the comparison: well above the 8 MiB the stream window starts
  // with, yet clearly below 64 MiB, so it shows that the writer stalled rather than where exactly.
  EXPECT_LT(accepted, 40u * 1024 * 1024);
  // The reader is started only after the stall has been measured; an earlier start would open the
  // window and spoil the number.
  auto reading = loop.spawn([](QuicConnection conn) -> asio::awaitable<Bytes> {
    auto accepted = co_await conn.connection->accept_uni();
    if (!accepted) co_return Bytes{};
    auto [bytes, end] = co_await read_all(std::move(accepted).value());
    co_return bytes;
  }(c.server_side));
  EXPECT_TRUE(Loop::get(writing, 120s));
  EXPECT_TRUE(Loop::get(reading, 120s) == *data);
}

TEST(TransportStreams, OpeningBeyondThePeersLimitWaitsUntilAStreamEnds) {
  for (const bool bidi : {false, true}) {
    SCOPED_TRACE(bidi ? "bidirectional" : "unidirectional");
    Loop loop;
    auto c = connected(loop);
    const std::string result = loop.run([](QuicConnection a, QuicConnection b, bool bidi) -> asio::awaitable<std::string> {
      // The vectors keep every stream handle alive, so all 256 slots stay taken until the first
      // stream is ended deliberately.
      std::vector<SendStream> sends;
      std::vector<RecvStream> recvs;
      // 256 is the peer's default limit for each kind of stream. try_open does not wait, so every
      // one of these must be ready at once.
      for (int i = 0; i < 256; ++i) {
        if (bidi) {
          auto opened = a.connection->try_open_bidi();
          if (!opened.ready()) co_return "stream " + std::to_string(i) + " not opened";
          sends.push_back(std::move(opened.value().first));
          recvs.push_back(std::move(opened.value().second));
        } else {
          auto opened = a.connection->try_open_uni();
          if (!opened.ready()) co_return "stream " + std::to_string(i) + " not opened";
          sends.push_back(std::move(opened).value());
        }
      }
      // would_block() separates being out of slots from a failed connection.
      const bool blocked = bidi ? a.connection->try_open_bidi().would_block() : a.connection->try_open_uni().would_block();
      if (!blocked) co_return "the 257th stream opened at once";
      // The first stream ends on both sides: the peer gets its slot back to us.
      if (!co_await sends.front().write_all(shared(pattern(1, 1)))) co_return "write failed";
      // Only this stream has sent anything, so it is the one the peer gets to accept.
      sends.front().finish();
      if (bidi) {
        auto accepted = co_await b.connection->accept_bidi();
        if (!accepted) co_return "accept failed";
        auto [peer_send, peer_recv] = std::move(accepted).value();
        // A bidirectional stream is over only when both directions are. The peer therefore
        // finishes its own half as well, and our side reads that end further down, before a slot
        // can come back.
        peer_send.finish();
        auto [data, end] = co_await read_all(std::move(peer_recv));
        if (end.kind != ReadResult::Kind::Fin) co_return "no fin";
        auto [mine, my_end] = co_await read_all(std::move(recvs.front()));
        if (my_end.kind != ReadResult::Kind::Fin) co_return "no fin back";
        // The awaiting form is used here because the peer's new limit has to travel back first;
        // try_open could still report would_block.
        auto opened = co_await a.connection->open_bidi();
        co_return opened ? "" : opened.error().display();
      }
      auto accepted = co_await b.connection->accept_uni();
      if (!accepted) co_return "accept failed";
      auto [data, end] = co_await read_all(std::move(accepted).value());
      if (end.kind != ReadResult::Kind::Fin) co_return "no fin";
      // A unidirectional stream has one direction only, so the peer reading to its end is enough
      // to free the slot.
      auto opened = co_await a.connection->open_uni();
      co_return opened ? "" : opened.error().display();
    }(c.client_side, c.server_side, bidi));
    EXPECT_EQ(result, "");
  }
}

TEST(TransportStreams, ManyUnidirectionalStreamsInSequence) {
  // More than the peer's limit in total: every finished stream gives its slot back.
  Loop loop;
  auto c = connected(loop);
  // More than twice the limit of 256, so the writer gets through only if slots keep coming back
  // while it runs.
  constexpr int kStreams = 600;
  auto reading = loop.spawn([](QuicConnection conn) -> asio::awaitable<int> {
    int complete = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto accepted = co_await conn.connection->accept_uni();
      if (!accepted) break;
      auto [data, end] = co_await read_all(std::move(accepted).value());
      // Counts a stream only if it ended with Fin and has its full 100 bytes; a lost accept ends
      // the loop and leaves the count short.
      if (end.kind == ReadResult::Kind::Fin && data.size() == 100) ++complete;
    }
    co_return complete;
  }(c.server_side));
  auto writing = loop.spawn([](QuicConnection conn) -> asio::awaitable<bool> {
    // One buffer serves all the streams; each write shares it instead of copying it.
    const SharedBytes payload = shared(pattern(100, 2));
    for (int i = 0; i < kStreams; ++i) {
      auto opened = co_await conn.connection->open_uni();
      if (!opened) co_return false;
      SendStream send = std::move(opened).value();
      if (!co_await send.write_all(payload)) co_return false;
      // The handle goes out of scope right after finish(), with no wait for stopped(). The
      // reader's count shows that the data still arrives.
      send.finish();
    }
    co_return true;
  }(c.client_side));
  EXPECT_TRUE(Loop::get(writing, 60s));
  EXPECT_EQ(Loop::get(reading, 60s), kStreams);
}

// --- datagrams ---

TEST(TransportDatagrams, ExactlyMaxIsDeliveredLargerIsRefusedEmptyIsDelivered) {
  Loop loop;
  auto c = connected(loop);
  // The limit may grow between two calls while path MTU discovery proceeds; one byte over the
  // limit is refused as soon as the limit stays put between reading it and sending.
  std::optional<std::size_t> max;
  std::vector<Bytes> sent;
  // Suppose 1200 is read and the limit rises to 1400 before the send: the 1201 bytes go out, are
  // remembered in sent, and the loop reads the limit again. The retry count only keeps the loop
  // finite.
  for (int attempt = 0; attempt < 100; ++attempt) {
    max = c.client_side.connection->max_datagram_size();
    ASSERT_TRUE(max.has_value());
    auto over = pattern(*max + 1, 22);
    auto too_large = c.client_side.send_datagram(over);
    if (too_large) {
      sent.push_back(std::move(over));  // the limit had grown: it went out and must arrive
      continue;
    }
    EXPECT_EQ(too_large.error().kind(), NorvaneQuicError::Kind::DatagramTooLarge);
    EXPECT_EQ(too_large.error().size(), *max + 1);
    // Any growth would have let max + 1 through, so a refusal means the limit is still the value
    // read, and the error must name exactly that.
    EXPECT_EQ(too_large.error().max(), *max);
    break;
  }
  EXPECT_GT(*max, 1000u);
  const Bytes exact = pattern(*max, 21);
  ASSERT_TRUE(c.client_side.send_datagram(exact));
  sent.push_back(exact);
  ASSERT_TRUE(c.client_side.send_datagram({}));

  // Compared in sending order, starting with the oversized attempts that went out after all. The
  // empty datagram was sent last and is read separately below.
  for (const Bytes& expected : sent) {
    auto received = loop.run(c.server_side.connection->recv_datagram());
    ASSERT_TRUE(received.ready());
    EXPECT_TRUE(received.value() == expected);
  }
  auto empty = loop.run(c.server_side.connection->recv_datagram());
  // An empty payload still counts as a received datagram: ready, with no bytes, and not the same
  // as nothing having come.
  ASSERT_TRUE(empty.ready());
  EXPECT_TRUE(empty.value().empty());
}

TEST(TransportDatagrams, LimitGrowsWithPathMtuAndAlwaysFits) {
  // Whatever the size reads when asked, a datagram of that size gets through.
  Loop loop;
  auto c = connected(loop);
  // Each round waits for its datagram before the limit is read again, which gives path MTU
  // discovery time to move between rounds.
  for (int i = 0; i < 20; ++i) {
    const auto max = c.client_side.connection->max_datagram_size();
    ASSERT_TRUE(max.has_value());
    const Bytes payload = pattern(*max, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(c.client_side.send_datagram(payload));
    auto received = loop.run(c.server_side.connection->recv_datagram());
    ASSERT_TRUE(received.ready());
    EXPECT_EQ(received.value().size(), *max);
  }
}

TEST(TransportDatagrams, PeerWithDatagramsDisabledGivesNoLimit) {
  Loop loop;
  QuicConfig disabled;
  // Leaving the buffer size empty switches off receiving on the server only. What the client may
  // send depends on this setting of its peer, not on its own.
  disabled.datagram_receive_buffer_size = std::nullopt;
  auto c = connected(loop, disabled, QuicConfig{});
  EXPECT_FALSE(c.client_side.connection->max_datagram_size().has_value());
  auto sent = c.client_side.send_datagram(pattern(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), NorvaneQuicError::Kind::DatagramsUnsupported);
  // The side that disabled receiving can still send to a peer that accepts them.
  EXPECT_TRUE(c.server_side.connection->max_datagram_size().has_value());
}

TEST(TransportDatagrams, ClosedConnectionReportsLost) {
  Loop loop;
  auto c = connected(loop);
  c.client_side.connection->close(3, "done");
  // The closing side knows at once, so the send fails without waiting for the network.
  auto sent = c.client_side.send_datagram(pattern(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), NorvaneQuicError::Kind::Connection);
  // The server may not have seen the close yet. The receive then waits for it and must end as
  // failed, not as an empty datagram.
  auto received = loop.run(c.server_side.connection->recv_datagram());
  EXPECT_TRUE(received.failed());
}

// --- packets without a connection ---

// A plain UDP socket of the test's own, to throw datagrams at an endpoint and read its answers.
class RawPeer {
 public:
  // The socket is used with blocking calls only, so the context passed in never has to be run.
  explicit RawPeer(asio::io_context& context) : socket_(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  void send(const Bytes& datagram, const udp::endpoint& to) { socket_.send_to(asio::buffer(datagram), to); }
  // The next datagram within the limit, or nothing.
  std::optional<Bytes> receive(std::chrono::milliseconds limit, udp::endpoint* from = nullptr) {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both mean no datagram. The wait happens here
    // because receive_from has no time limit of its own.
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than any UDP payload, so nothing is cut off. An empty datagram comes back as an
    // engaged optional with no bytes.
    Bytes buffer(65536);
    udp::endpoint sender;
    std::error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec) return std::nullopt;
    buffer.resize(n);
    if (from != nullptr) *from = sender;
    return buffer;
  }
  udp::endpoint local() const { return socket_.local_endpoint(); }

 private:
  udp::socket socket_;
};

// Builds the version-independent start of a long header: flags, the version with its high byte
// first, then each ID behind its length. That is 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes, with d0 to d7
// at offsets 6 to 13 and e0 to e7 at 15 to 22. Padding takes the low byte of its own position.
Bytes long_header(std::uint8_t first, std::uint32_t version, std::size_t padded_to) {
  Bytes packet{first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
               static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  packet.push_back(8);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(0xd0 + i));  // destination ID
  packet.push_back(8);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(0xe0 + i));  // source ID
  while (packet.size() < padded_to) packet.push_back(static_cast<std::uint8_t>(packet.size()));
  return packet;
}

TEST(TransportEndpoint, GarbageIsDroppedAndAHandshakeStillSucceeds) {
  Loop loop;
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk());
  const udp::endpoint target = address_of(server, "127.0.0.1");
  // Never run; it exists because the socket needs a context.
  asio::io_context raw_context;
  RawPeer raw(raw_context);

  // Random bytes of every size, and truncated long headers: no answer, no crash.
  std::mt19937 rng(99);
  // Covers the empty datagram and the neighbours of two limits: 21 bytes, the smallest stateless
  // reset, and 1200, the smallest datagram a client may send an Initial in.
  for (std::size_t size : {0, 1, 2, 5, 7, 20, 21, 22, 40, 100, 1199, 1200, 1500}) {
    Bytes datagram(size);
    for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
    if (!datagram.empty()) datagram[0] &= 0x7f;  // a short header: may be answered by a reset
    raw.send(datagram, target);
  }
  // Cuts at the borders of the header fields: 5 ends after the version, 6 after the first ID
  // length, 14 after that ID, 15 after the second length and 23 after the second ID. 24 and 60 end
  // a little way into what follows.
  for (std::size_t cut : {1, 5, 6, 14, 15, 23, 24, 60}) {
    Bytes initial = long_header(0xc0, 1, 1200);
    initial.resize(cut);
    raw.send(initial, target);
  }
  // Empties the socket until 50 ms pass in silence. Otherwise a late answer to the garbage could
  // be taken for the version negotiation expected next.
  while (raw.receive(50ms)) {
  }

  // An unknown version, padded like an Initial: version negotiation offering QUIC v1.
  raw.send(long_header(0xc0, 0x1a2a3a4a, 1200), target);
  const auto negotiation = raw.receive(5000ms);
  ASSERT_TRUE(negotiation.has_value());
  // Seven bytes for the flags, the version and two ID lengths, 16 for the two 8-byte IDs and 4 for
  // at least one offered version.
  ASSERT_GE(negotiation->size(), 7u + 16u + 4u);
  // The top bit marks a long header.
  EXPECT_NE((*negotiation)[0] & 0x80, 0);
  EXPECT_EQ(Bytes(negotiation->begin() + 1, negotiation->begin() + 5), Bytes(4, 0));  // version 0
  const Bytes v1{0, 0, 0, 1};
  EXPECT_NE(std::search(negotiation->begin(), negotiation->end(), v1.begin(), v1.end()), negotiation->end());
  // Our source ID came back as its destination and the other way round.
  EXPECT_EQ((*negotiation)[5], 8);
  EXPECT_EQ((*negotiation)[6], 0xe0);

  // A short-header packet for no known connection: a stateless reset, smaller than the trigger.
  Bytes unknown(100);
  for (auto& b : unknown) b = static_cast<std::uint8_t>(rng());
  // Clears the top bit and sets the next, which makes a valid-looking short header whatever the
  // random byte was: 0xff becomes 0x7f and 0x00 becomes 0x40.
  unknown[0] = 0x40 | (unknown[0] & 0x3f);
  raw.send(unknown, target);
  const auto reset = raw.receive(5000ms);
  ASSERT_TRUE(reset.has_value());
  // Being smaller than its trigger keeps two endpoints from answering each other's resets without
  // end.
  EXPECT_LT(reset->size(), unknown.size());
  // Five bytes that look like a packet header plus the 16-byte token.
  EXPECT_GE(reset->size(), 21u);
  // The top two bits are 01, so the reset looks like an ordinary short-header packet.
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);

  // A well-formed Initial header with a payload nobody can decrypt is not a connection.
  raw.send(long_header(0xc0, 1, 1200), target);

  // Through all that, a real client gets in.
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  // The undecryptable packet sent above may still surface here as an attempt, ahead of the real
  // client. The loop settles each attempt in turn and ends on the first that succeeds, or with an
  // empty Outcome when accepting ends.
  auto accepting = loop.spawn([](QuicEndpoint endpoint) -> asio::awaitable<Outcome> {
    // Attempts that fail (the undecryptable one) are skipped; the first real one must succeed.
    for (;;) {
      auto attempt = co_await endpoint.accept_incoming();
      if (!attempt) co_return Outcome{};
      auto settled = co_await settle(endpoint.accept(std::move(*attempt)));
      if (settled) co_return settled;
    }
  }(server));
  auto connected = loop.run(connect_outcome(client, target, std::nullopt));
  EXPECT_TRUE(connected) << connected.text;
  EXPECT_TRUE(Loop::get(accepting));
}

TEST(TransportEndpoint, ServerSpeakingOnlyOtherVersionsIsAVersionMismatch) {
  Loop loop;
  asio::io_context raw_context;
  RawPeer raw(raw_context);
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  // Spawned and not waited for, because this test plays the server itself and has to answer before
  // the client can finish.
  auto connecting = loop.spawn(connect_outcome(client, raw.local(), std::nullopt));
  udp::endpoint from;
  const auto initial = raw.receive(5000ms, &from);
  ASSERT_TRUE(initial.has_value());
  // A client pads the datagram with its first Initial to at least 1200 bytes, so the fixed offsets
  // read below lie inside it.
  ASSERT_GE(initial->size(), 1200u);
  // The client's Initial: flags, version, then the two connection IDs with their lengths.
  const std::size_t dcid_length = (*initial)[5];
  const Bytes dcid(initial->begin() + 6, initial->begin() + 6 + static_cast<std::ptrdiff_t>(dcid_length));
  const std::size_t scid_at = 6 + dcid_length;
  const std::size_t scid_length = (*initial)[scid_at];
  const Bytes scid(initial->begin() + static_cast<std::ptrdiff_t>(scid_at + 1),
                   initial->begin() + static_cast<std::ptrdiff_t>(scid_at + 1 + scid_length));
  // Version 0 marks the packet as version negotiation. The IDs go back swapped, the client's
  // source ID first as the destination; the client uses them to tell that the answer belongs to
  // its attempt.
  Bytes negotiation{0xc3, 0, 0, 0, 0, static_cast<std::uint8_t>(scid.size())};
  negotiation.insert(negotiation.end(), scid.begin(), scid.end());
  negotiation.push_back(static_cast<std::uint8_t>(dcid.size()));
  negotiation.insert(negotiation.end(), dcid.begin(), dcid.end());
  // The only version offered, and not QUIC v1, so the client has nothing to fall back on.
  for (std::uint8_t b : {0x1a, 0x2a, 0x3a, 0x4a}) negotiation.push_back(b);
  raw.send(negotiation, from);
  auto outcome = Loop::get(connecting);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome.error && outcome.error->kind == ConnectionError::Kind::VersionMismatch) << describe(outcome.error);
}

// --- idle timeout and keep-alive (30 s each: "Slow") ---

asio::awaitable<bool> pause(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  // Returns a value because the Loop wraps results in an optional, which cannot hold void.
  co_return true;
}

TEST(TransportSlow, IdleTimeoutEndsAConnectionWhosePeerVanished) {
  Loop loop;
  // The server gets a loop of its own, so that it can be silenced while the client's timers keep
  // running.
  Loop server_loop;
  auto server = listening(server_loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto accepted = server_loop.spawn(accept_outcome(server));
  auto connected = loop.run(connect_outcome(client, address_of(server, "127.0.0.1"), std::nullopt));
  auto server_side = Loop::get(accepted);
  ASSERT_TRUE(connected && server_side);
  const auto vanished = std::chrono::steady_clock::now();
  // Stops the server without a close packet, so the client hears nothing more and has only its
  // idle timer to go by.
  server_loop.halt();
  // Needs more than the default limit, which is as long as the idle timeout being waited for.
  const ConnectionError seen = loop.run(connected.connection->connection->closed(), 60s);
  const auto waited = std::chrono::steady_clock::now() - vanished;
  EXPECT_EQ(seen.kind, ConnectionError::Kind::TimedOut) << seen.to_string();
  // The bounds leave room around 30 s: the idle period counts from packets and not from the halt,
  // and a busy machine may fire the timer late.
  EXPECT_GE(waited, 25s);
  EXPECT_LE(waited, 45s);
}

TEST(TransportSlow, KeepAliveHoldsAnIdleConnectionBeyondTheIdleTimeout) {
  Loop loop;
  auto c = connected(loop);
  // Six seconds beyond the idle timeout, with a limit above the default 30 s. Only the test's
  // thread is blocked; the loop goes on serving both endpoints meanwhile.
  ASSERT_TRUE(loop.run(pause(36s), 60s));
  EXPECT_FALSE(c.client_side.connection->closed_reason().has_value());
  EXPECT_FALSE(c.server_side.connection->closed_reason().has_value());
  // A missing close reason alone could mean that neither side has noticed yet, so data is sent
  // across to show that the connection works.
  auto works = loop.run([](QuicConnection a, QuicConnection b, Bytes message) -> asio::awaitable<bool> {
    auto opened = co_await a.connection->open_uni();
    if (!opened) co_return false;
    if (!co_await opened.value().write_all(shared(message))) co_return false;
    opened.value().finish();
    auto accepted = co_await b.connection->accept_uni();
    if (!accepted) co_return false;
    auto [data, end] = co_await read_all(std::move(accepted).value());
    co_return end.kind == ReadResult::Kind::Fin && data == message;
  }(c.client_side, c.server_side, pattern(1000, 4)));
  EXPECT_TRUE(works);
}

// --- against other QUIC implementations: Debian's ngtcp2 example programs ---

constexpr const char* kForeignClient = "/usr/bin/gtlsclient";
constexpr const char* kForeignServer = "/usr/sbin/gtlsserver";

// A child process, killed and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which is held by value and outlives the spawn
    // call. The list must end with a null pointer, added below.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The path is used as it stands, without a PATH search, and the child inherits the
    // environment. On failure pid_ is set back to -1, which started() and the destructor both
    // check.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would kill and reap the same process a second time, by when the ID could belong to
  // another one.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Also guards kill(), for which 0 and negative IDs address whole groups of processes. After
    // SIGKILL, which a process cannot ignore, waitpid() collects the child so that no zombie
    // remains.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// An X.509 key and self-signed certificate made by certtool, in a directory removed afterwards.
class X509Files {
 public:
  X509Files() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/nq-transport-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // Each early return leaves ok_ false, which the tests assert on before using the files.
    if (made == nullptr) return;
    dir_ = made;
    {
      std::FILE* t = std::fopen((dir_ + "/template").c_str(), "w");
      if (t == nullptr) return;
      std::fputs("cn = localhost\ndns_name = localhost\nexpiration_days = 2\ntls_www_server\ntls_www_client\n", t);
      std::fclose(t);
    }
    const std::string quiet = " >/dev/null 2>&1";
    // The certificate is signed with the key just written, so the second command runs only if the
    // first succeeded. A missing certtool also shows up as a non-zero status.
    ok_ = std::system(("certtool --generate-privkey --key-type=ecdsa --outfile " + key() + quiet).c_str()) == 0 &&
          std::system(("certtool --generate-self-signed --load-privkey " + key() + " --template " + dir_ +
                       "/template --outfile " + cert() + quiet)
                          .c_str()) == 0;
  }
  ~X509Files() {
    // The directory is empty as a string when mkdtemp failed; in that case there is nothing to
    // remove and no command is run.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string cert() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

bool runnable(const char* path) { return ::access(path, X_OK) == 0; }

TEST(TransportForeign, OurListenerRefusesNgtcp2Clients) {
  // The foreign programs are optional: without them the test is skipped and does not fail.
  if (!runnable(kForeignClient)) GTEST_SKIP() << kForeignClient << " is not installed";
  X509Files x509;
  ASSERT_TRUE(x509.ok());
  Loop loop;
  auto server = listening(loop, new_identity(), TrustPolicy::allow_any_rpk());
  const std::string port = std::to_string(server.local_addr().value().port());
  // One client without any certificate, one presenting X.509: both use HTTP/3's ALPN.
  const std::vector<std::vector<std::string>> clients = {
      {kForeignClient, "--quiet", "--timeout=5s", "--handshake-timeout=5s", "--exit-on-all-streams-close",
       "127.0.0.1", port, "https://127.0.0.1/"},
      {kForeignClient, "--quiet", "--timeout=5s", "--handshake-timeout=5s", "--exit-on-all-streams-close",
       "--key=" + x509.key(), "--cert=" + x509.cert(), "127.0.0.1", port, "https://127.0.0.1/"},
  };
  for (const auto& argv : clients) {
    // The argument count tells the clients apart in a failure message: 8 for the one without a
    // certificate, 10 for the one with it.
    SCOPED_TRACE(argv.size());
    // Scoped to one round, so each client is killed before the next one starts and cannot send
    // further attempts into the next accept.
    Child child(argv);
    ASSERT_TRUE(child.started());
    auto outcome = loop.run(accept_outcome(server));
    EXPECT_FALSE(outcome) << "a foreign client was admitted";
    ASSERT_TRUE(outcome.error.has_value()) << outcome.text;
    // We refused it in TLS: the alert we sent is the code.
    EXPECT_EQ(outcome.error->kind, ConnectionError::Kind::TransportError) << describe(outcome.error);
    // Keeps only the high byte, so any TLS alert passes: 0x178 and 0x131 both give 0x100. Which
    // alert it is may depend on the foreign client.
    EXPECT_EQ(outcome.error->code & 0xff00, 0x100u) << describe(outcome.error);
  }
  // Still healthy: one of our own gets in.
  auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
  auto sides = connect_pair(loop, server, client);
  EXPECT_TRUE(sides.client && sides.server);
}

TEST(TransportForeign, OurClientFailsAgainstAnNgtcp2Server) {
  if (!runnable(kForeignServer)) GTEST_SKIP() << kForeignServer << " is not installed";
  X509Files x509;
  ASSERT_TRUE(x509.ok());
  std::uint16_t port = 0;
  {
    // Asks the system for a free port and gives it back at the end of the block, because the
    // foreign server needs a number on its command line and has to bind it itself.
    asio::io_context probe;
    udp::socket socket(probe, any_port("127.0.0.1"));
    port = socket.local_endpoint().port();
  }
  Child server({kForeignServer, "--quiet", "--timeout=10s", "127.0.0.1", std::to_string(port), x509.key(), x509.cert()});
  ASSERT_TRUE(server.started());
  Loop loop;
  // The foreign server must be turned down both by the most permissive policy and by a pin to a
  // peer ID that it does not have.
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "allow-any");
    auto client = client_only(loop, new_identity(), TrustPolicy::allow_any_rpk());
    auto outcome = loop.run(connect_outcome(client, udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            pinned ? std::optional<PeerId>(new_identity()->peer_id()) : std::nullopt));
    EXPECT_FALSE(outcome) << "a foreign server was accepted";
    ASSERT_TRUE(outcome.error.has_value()) << outcome.text;
    // Refused in TLS by one side or the other: a crypto error code either way.
    EXPECT_EQ(outcome.error->code & 0xff00, 0x100u) << describe(outcome.error);
  }
}

}  // namespace
}  // namespace nq::transport
