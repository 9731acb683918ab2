// Speed of the QUIC engine: one bulk stream between two of our endpoints over loopback, with the
// engine's GSO sends and GRO receives. Prints the rate; the floor it checks is far below the target
// so that a busy machine does not fail it, but a send path that lost its batching would.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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
  auto reading = peer_loop.spawn([](QuicConnection conn) -> asio::awaitable<std::size_t> {
    auto stream = co_await conn.connection->accept_uni();
    if (!stream) co_return 0;
    RecvStream recv = std::move(stream).value();
    std::vector<std::uint8_t> buffer(65536);
    std::size_t total = 0;
    for (;;) {
      const ReadResult r = co_await recv.read(buffer);
      if (r.kind != ReadResult::Kind::Data) break;
      total += r.bytes;
    }
    co_return total;
  }(server_side.value()));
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

}  // namespace
}  // namespace nq::transport
