// Speed of the QUIC engine: one bulk stream between two of our endpoints over loopback, with the
// engine's GSO sends and GRO receives. Prints the rate; the floor it checks is far below the target
// so that a busy machine does not fail it, but a send path that lost its batching would.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async_runtime.hpp"
#include "async/waker.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kLimit = 30s;

// An io_context run by two threads, like the library's runtime. Every wait of a test is bounded:
// a test that hangs aborts with a message rather than blocking the suite.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    static std::atomic<int> loops{0};
    const std::string name = "loop" + std::to_string(loops++);
    for (auto& t : threads_) pthread_setname_np(t.native_handle(), name.c_str());
  }
  ~Loop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& context() { return context_; }

  // co_spawn's future needs a default-constructible result; the optional provides one.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(context_, wrap(std::move(task)), asio::use_future);
  }

  template <class T>
  static T get(std::future<std::optional<T>>& future, std::chrono::seconds limit = kLimit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a test step did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return std::move(*future.get());
  }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = kLimit) {
    auto future = spawn(std::move(task));
    return get(future, limit);
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<const RpkIdentity> new_identity() { return RpkIdentity::generate().value(); }

udp::endpoint any_port(const char* address) { return {asio::ip::make_address(address), 0}; }

udp::endpoint address_of(const QuicEndpoint& endpoint, const char* host) {
  return {asio::ip::make_address(host), endpoint.local_addr().value().port()};
}

QuicEndpoint listening(Loop& loop, std::shared_ptr<const RpkIdentity> identity, TrustPolicy policy,
                       const char* host = "127.0.0.1", QuicConfig config = {}) {
  auto bound = QuicEndpoint::bind_dual(loop.context(), any_port(host), std::move(identity), policy, policy, config);
  if (!bound) throw std::runtime_error(bound.error().display());
  return std::move(bound).value();
}

QuicEndpoint client_only(Loop& loop, std::shared_ptr<const RpkIdentity> identity, TrustPolicy policy,
                         const char* host = "127.0.0.1", QuicConfig config = {}) {
  auto bound = QuicEndpoint::bind_client(loop.context(), any_port(host), std::move(identity), policy, config);
  if (!bound) throw std::runtime_error(bound.error().display());
  return std::move(bound).value();
}

asio::awaitable<Result<QuicConnection>> accept_one(QuicEndpoint endpoint) {
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) co_return NorvaneQuicError::connection("accepting ended");
  co_return co_await endpoint.finish_incoming(std::move(*attempt));
}

std::uint8_t pattern_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset % 251); }

// Reads the peer's first unidirectional stream to its end: the bytes it carried, or 0 when a byte
// differs from pattern_byte at its offset (if `check_pattern`).
asio::awaitable<std::size_t> read_uni_to_end(QuicConnection conn, bool check_pattern) {
  auto stream = co_await conn.connection->accept_uni();
  if (!stream) co_return 0;
  RecvStream recv = std::move(stream).value();
  std::vector<std::uint8_t> buffer(65536);
  std::size_t total = 0;
  for (;;) {
    const ReadResult r = co_await recv.read(buffer);
    if (r.kind != ReadResult::Kind::Data) break;
    if (check_pattern)
      for (std::size_t i = 0; i < r.bytes; ++i)
        if (buffer[i] != pattern_byte(total + i)) co_return 0;
    total += r.bytes;
  }
  co_return total;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kTotal = 64u * 1024 * 1024;
constexpr double kFloorMegabytesPerSecond = 0;
#else
constexpr std::size_t kTotal = 2048u * 1024 * 1024;
constexpr double kFloorMegabytesPerSecond = 150;
#endif

// Each side runs on its own two threads, as two hosts (or two runtimes) would.
TEST(TransportBulk, OneStreamOverLoopback) {
  Loop loop;
  Loop peer_loop;
  auto server = QuicEndpoint::bind_dual(peer_loop.context(), any_port("127.0.0.1"), new_identity(),
                                        TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(), QuicConfig{});
  auto client = QuicEndpoint::bind_client(loop.context(), any_port("127.0.0.1"), new_identity(),
                                          TrustPolicy::allow_any_rpk(), QuicConfig{});
  ASSERT_TRUE(server && client);
  auto accepted = peer_loop.spawn(accept_one(server.value()));
  auto connected = loop.run(client->connect(address_of(server.value(), "127.0.0.1"), "peer.test", std::nullopt));
  auto server_side = Loop::get(accepted);
  ASSERT_TRUE(connected && server_side);

  const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(16u * 1024 * 1024, 0x5a);
  auto reading = peer_loop.spawn(read_uni_to_end(server_side.value(), false));
  const auto started = std::chrono::steady_clock::now();
  auto writing = loop.spawn([](QuicConnection conn, SharedBytes chunk) -> asio::awaitable<bool> {
    auto opened = co_await conn.connection->open_uni();
    if (!opened) co_return false;
    SendStream send = std::move(opened).value();
    for (std::size_t sent = 0; sent < kTotal; sent += chunk->size())
      if (!co_await send.write_all(chunk)) co_return false;
    send.finish();
    co_return true;
  }(connected.value(), chunk));
  EXPECT_TRUE(Loop::get(writing, 300s));
  const std::size_t received = Loop::get(reading, 300s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(received, kTotal);
  const double rate = static_cast<double>(received) / seconds / 1e6;
  std::printf("one stream: %zu MiB in %.2f s = %.0f MB/s\n", received >> 20, seconds, rate);
  RecordProperty("megabytes_per_second", std::to_string(static_cast<long>(rate)));
  EXPECT_GE(rate, kFloorMegabytesPerSecond);
}


// Starts a task on `executor`; Loop::get waits for it, bounded like every wait of these tests.
template <class T>
std::future<std::optional<T>> spawn_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
}

template <class T>
T run_on(asio::any_io_executor executor, asio::awaitable<T> task, std::chrono::seconds limit = 300s) {
  auto future = spawn_on(executor, std::move(task));
  return Loop::get(future, limit);
}

// Each side on a runtime of its own, whose two loops share the connections out: the bulk
// connection comes first and takes its endpoint's loop, so its large batches are decrypted
// between that loop's reads while the quiet connection beside it exchanges short messages. Both
// must arrive intact and in order, whichever way the batches went.
// Two connections between endpoints on runtimes of their own: accepted[i] is the server's end of
// connected[i]. False when a step failed.
bool connect_twice(async::AsyncRuntime& server_runtime, async::AsyncRuntime& client_runtime,
                   std::optional<QuicEndpoint>& server, std::optional<QuicEndpoint>& client,
                   std::vector<QuicConnection>& accepted, std::vector<QuicConnection>& connected) {
  auto bound_server = QuicEndpoint::bind_dual(server_runtime.context(), any_port("127.0.0.1"), new_identity(),
                                              TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(), QuicConfig{});
  auto bound_client = QuicEndpoint::bind_client(client_runtime.context(), any_port("127.0.0.1"), new_identity(),
                                                TrustPolicy::allow_any_rpk(), QuicConfig{});
  if (!bound_server || !bound_client) return false;
  server = std::move(bound_server).value();
  client = std::move(bound_client).value();
  const udp::endpoint to = address_of(*server, "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    auto a = spawn_on(server_runtime.executor(), accept_one(*server));
    auto c = run_on(client_runtime.executor(), client->connect(to, "peer.test", std::nullopt));
    auto accepted_one = Loop::get(a);
    if (!c || !accepted_one) return false;
    connected.push_back(std::move(c).value());
    accepted.push_back(std::move(accepted_one).value());
  }
  return true;
}

// Writes pattern bytes on a new unidirectional stream in chunks of 1 MiB until `more` says
// otherwise with at least `least` written, or `most` are; the bytes written, or 0 when a write failed.
asio::awaitable<std::size_t> write_pattern(QuicConnection conn, std::size_t least, std::size_t most,
                                           std::atomic<bool>& more) {
  auto opened = co_await conn.connection->open_uni();
  if (!opened) co_return 0;
  SendStream send = std::move(opened).value();
  constexpr std::size_t kChunk = 1u << 20;
  std::size_t sent = 0;
  while (sent < least || (more.load() && sent < most)) {
    auto chunk = std::make_shared<Bytes>(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) (*chunk)[i] = pattern_byte(sent + i);
    if (!co_await send.write_all(std::move(chunk))) co_return 0;
    sent += kChunk;
  }
  send.finish();
  co_return sent;
}

TEST(TransportBulk, AQuietConnectionBesideABulkOneOnTheSameEndpoints) {
  auto server_runtime = async::AsyncRuntime::start(2, "nq-bulk-srv");
  auto client_runtime = async::AsyncRuntime::start(2, "nq-bulk-cli");
  {
    std::optional<QuicEndpoint> server, client;
    std::vector<QuicConnection> accepted;
    std::vector<QuicConnection> connected;
    ASSERT_TRUE(connect_twice(*server_runtime, *client_runtime, server, client, accepted, connected));
    const QuicConnection& bulk = connected[0];
    const QuicConnection& quiet = connected[1];

    // The server checks every byte of the bulk stream and echoes the quiet connection's stream.
    auto sink = spawn_on(accepted[0].connection->executor(), read_uni_to_end(accepted[0], true));
    auto echo = spawn_on(
        accepted[1].connection->executor(),
        [](QuicConnection conn) -> asio::awaitable<bool> {
          auto streams = co_await conn.connection->accept_bidi();
          if (!streams) co_return false;
          auto [send, recv] = std::move(streams).value();
          std::vector<std::uint8_t> buffer(65536);
          for (;;) {
            const ReadResult r = co_await recv.read(buffer);
            if (r.kind != ReadResult::Kind::Data) break;
            auto copy = std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
            if (!co_await send.write_all(copy)) co_return false;
          }
          send.finish();
          co_return true;
        }(accepted[1]));

    std::atomic<bool> exchanging{true};
    // At least kTotal / 8, and on until the exchange beside it is over.
    auto writing = spawn_on(bulk.connection->executor(), write_pattern(bulk, kTotal / 8, kTotal, exchanging));

    const int replies = run_on(quiet.connection->executor(), [](QuicConnection conn) -> asio::awaitable<int> {
      auto opened = co_await conn.connection->open_bidi();
      if (!opened) co_return -1;
      auto [send, recv] = std::move(opened).value();
      int good = 0;
      for (int round = 0; round < 300; ++round) {
        auto message = std::make_shared<Bytes>(64, static_cast<std::uint8_t>(round));
        if (!co_await send.write_all(message)) co_return -2;
        std::size_t have = 0;
        Bytes reply(64);
        while (have < reply.size()) {
          const ReadResult r = co_await recv.read(std::span(reply).subspan(have));
          if (r.kind != ReadResult::Kind::Data) co_return -3;
          have += r.bytes;
        }
        if (reply == *message) ++good;
      }
      send.finish();
      co_return good;
    }(quiet));
    exchanging = false;
    EXPECT_EQ(replies, 300);
    const std::size_t sent = Loop::get(writing, 300s);
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(Loop::get(sink, 300s), sent) << "the bulk stream arrived short or changed";
    EXPECT_TRUE(Loop::get(echo, 60s));
    for (auto& c : connected) c.connection->close(0, "done");
    server->close(0, "done");
    client->close(0, "done");
  }
  EXPECT_TRUE(client_runtime->shutdown(5000ms));
  EXPECT_TRUE(server_runtime->shutdown(5000ms));
}

// The endpoints close in the middle of it all: with a bulk connection busy on the endpoints' loops
// and a quiet one active on the others, the sockets are read by the quiet one's loops then. Every
// connection ends, the bulk writer stops, and both runtimes shut down.
TEST(TransportBulk, EndpointsClosingWhileTheirReadsAreOnTheQuietLoop) {
  auto server_runtime = async::AsyncRuntime::start(2, "nq-bulk-srv");
  auto client_runtime = async::AsyncRuntime::start(2, "nq-bulk-cli");
  {
    std::optional<QuicEndpoint> server, client;
    std::vector<QuicConnection> accepted;
    std::vector<QuicConnection> connected;
    ASSERT_TRUE(connect_twice(*server_runtime, *client_runtime, server, client, accepted, connected));
    std::atomic<bool> more{true};
    auto sink = spawn_on(accepted[0].connection->executor(), read_uni_to_end(accepted[0], false));
    auto writing = spawn_on(connected[0].connection->executor(), write_pattern(connected[0], 0, SIZE_MAX, more));
    auto quiet_sink = spawn_on(accepted[1].connection->executor(), read_uni_to_end(accepted[1], false));
    // A trickle on the quiet connection: 64 bytes each millisecond for as long as the endpoints live.
    auto trickle = spawn_on(
        connected[1].connection->executor(), [](QuicConnection conn) -> asio::awaitable<bool> {
          auto opened = co_await conn.connection->open_uni();
          if (!opened) co_return false;
          SendStream send = std::move(opened).value();
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (;;) {
            if (!co_await send.write_all(std::make_shared<const Bytes>(64, 0x11))) co_return true;
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }(connected[1]));
    // Many windows of the reads' choice go by.
    std::this_thread::sleep_for(300ms);
    server->close(0, "going");
    client->close(0, "going");
    more = false;
    EXPECT_TRUE(Loop::get(trickle, 60s));
    (void)Loop::get(writing, 60s);
    (void)Loop::get(sink, 60s);
    (void)Loop::get(quiet_sink, 60s);
    for (const auto& c : connected) EXPECT_TRUE(c.connection->closed_reason().has_value());
  }
  EXPECT_TRUE(client_runtime->shutdown(5000ms));
  EXPECT_TRUE(server_runtime->shutdown(5000ms));
}

}  // namespace
}  // namespace nq::transport
