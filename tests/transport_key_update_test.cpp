// Long-lived connections through key updates (RFC 9001, section 6): the ones this side starts
// after a configured number of packets, and the ones the peer starts whenever it likes. The peer
// is an ngtcp2 client driven directly over real UDP with this library's TLS session, so that it can
// start key updates at will and count every one, whoever started it. Our side is a real endpoint.
// Both directions carry a paced multi-MiB stream that must arrive byte-exact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/client_config.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "tls/tls_session.hpp"
#include "transport/connection_core.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// 8 MiB is twice the 4 MiB stream window the peer announces, so a transfer can finish only if the
// window is extended along the way. It makes 512 chunks of 16 KiB.
constexpr std::size_t kStreamBytes = 8u << 20;
// Paced so that the transfer lasts a few seconds: a key update may follow the previous one only
// three probe timeouts after it was confirmed, so a short burst would see few, however small the
// interval. 16 KiB per 5 ms is about 3 MB/s.
constexpr std::size_t kChunkBytes = 16u << 10;
// With 512 chunks, the pauses alone stretch one direction to about 2.56 s.
constexpr auto kChunkPause = 5ms;
// At 1472 bytes per packet, 8 MiB takes at least 5,699 packets, about 28 intervals of 200. That
// leaves some room above the 20 updates the test demands.
constexpr std::uint64_t kTinyInterval = 200;  // packets
// Applied twice in a row: once to the peer's loop, and again to the wait for our side's result.
constexpr auto kLimit = 90s;

// Passing the previous result as `h` continues the checksum, so hashing a stream piece by piece
// gives the same value as hashing it whole, wherever the pieces are cut. An empty span returns `h`
// unchanged.
std::uint64_t fnv(std::span<const std::uint8_t> bytes, std::uint64_t h = 1469598103934665603ULL) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

// The fixed seed gives the same bytes on every run. The test uses seeds 1 and 2 for the two
// directions, so data that crossed over would fail the checksum.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Every timestamp handed to ngtcp2 and every comparison with its expiry must use this one
// monotonic clock, since ngtcp2 never reads a clock itself.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void fill_random(std::uint8_t* dest, std::size_t size) { (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, size); }

// An io_context run by two threads, like the library's runtime.
class Loop {
 public:
  // The work guard must exist before the threads start: without it, run() would return at once
  // because nothing has been spawned yet.
  Loop() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // stop() makes run() return even while coroutines are still suspended. The threads are joined
  // here because they use context_, which is destroyed after this body.
  ~Loop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& context() { return context_; }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The future delivers the coroutine's result, or rethrows its exception in get(). Wait on it
    // from outside the loop's threads, as the test does.
    return asio::co_spawn(context_, std::move(task), asio::use_future);
  }

 private:
  // Declared first because work_ is built from it and the threads run it; reverse destruction then
  // removes it last.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What our side saw: the checksum and length of the peer's stream, and whether its own stream was
// delivered and acknowledged.
struct OurSide {
  std::uint64_t received_hash = 0;
  std::size_t received = 0;
  bool sent = false;
  std::string failure;
};

// Our side of one connection: accept it, take the peer's stream, open our own, send the data in
// paced chunks and collect what was read. Each early return leaves a reason in `failure`, which
// the test expects to be empty. The parameters are taken by value so that the coroutine frame owns
// them across suspensions.
asio::awaitable<OurSide> serve_one(QuicEndpoint endpoint, std::shared_ptr<const Bytes> data) {
  OurSide side;
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) {
    side.failure = "no attempt";
    co_return side;
  }
  auto connection = co_await endpoint.finish_incoming(std::move(*attempt));
  if (!connection) {
    side.failure = connection.error().display();
    co_return side;
  }
  std::shared_ptr<ConnectionCore> core = connection.value().connection;
  // Completes only once the peer has opened its stream, which it does after its handshake is
  // confirmed. Our own stream is therefore opened second.
  auto incoming = co_await core->accept_uni();
  if (!incoming) {
    side.failure = "no stream from the peer";
    co_return side;
  }
  auto outgoing = co_await core->open_uni();
  if (!outgoing) {
    side.failure = "cannot open a stream";
    co_return side;
  }
  RecvStream recv = std::move(incoming).value();
  SendStream send = std::move(outgoing).value();
  // Reading runs beside the paced writes.
  auto executor = co_await asio::this_coro::executor;
  auto reading = asio::co_spawn(
      executor,
      [](RecvStream r, OurSide* out) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        // Starts from the checksum of nothing rather than the field's default 0, so that the
        // result can equal fnv() of the whole pattern.
        out->received_hash = fnv({});
        for (;;) {
          const ReadResult result = co_await r.read(buffer);
          // Any other kind of result ends the loop, a failure as well as a normal end. The length
          // and checksum tests tell the two apart.
          if (result.kind != ReadResult::Kind::Data) break;
          out->received_hash = fnv(std::span(buffer.data(), result.bytes), out->received_hash);
          out->received += result.bytes;
        }
      }(std::move(recv), &side),
      asio::use_awaitable);
  asio::steady_timer pause(executor);
  for (std::size_t offset = 0; offset < data->size(); offset += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, data->size() - offset);
    auto chunk = std::make_shared<const Bytes>(data->begin() + static_cast<std::ptrdiff_t>(offset),
                                               data->begin() + static_cast<std::ptrdiff_t>(offset + n));
    if (!co_await send.write_all(chunk)) {
    side.failure = "writing failed";
    co_return side;
  }
    // Counted from the end of the write, so a write held up by flow control delays the following
    // chunks instead of causing a burst.
    pause.expires_after(kChunkPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  send.finish();
  // `finish` has to come first, since it marks the end of the stream whose delivery is awaited
  // here.
  side.sent = (co_await send.stopped()).kind == StoppedResult::Kind::Done;
  // The reader writes into `side` through a raw pointer, so it must be finished before `side` is
  // returned; only then are the totals complete.
  co_await std::move(reading);
  co_return side;
}

// The hand-driven ngtcp2 client.
struct Peer {
  std::unique_ptr<tls::TlsSession> tls;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_path_storage path{};
  int fd = -1;
  bool confirmed = false;
  std::uint64_t key_updates_seen = 0;      // update_key calls: one per key update of either side
  std::uint64_t key_updates_started = 0;   // the ones this peer started
  std::uint64_t interval = 0;              // 0: never starts one
  // Datagrams sent since this peer last started an update, counted only after confirmation. An
  // update started by our side does not reset it.
  std::uint64_t packets_under_key = 0;
  // Its stream to us, paced like ours.
  const Bytes* data = nullptr;
  // -1 means not opened yet, which is also the value that tells ngtcp2 to write no stream data.
  std::int64_t stream = -1;
  // Bytes ngtcp2 has taken into packets, not bytes acknowledged.
  std::size_t sent = 0;
  // The pacing budget as an absolute offset. It keeps growing past the end of the data, so users
  // must clamp it to the data size.
  std::size_t allowed = 0;
  // Our stream to it.
  std::uint64_t received_hash = fnv({});
  std::size_t received = 0;
  bool received_fin = false;
  // 0 after a clean run, otherwise an ngtcp2 error code, or -1 or -2 set by run_peer.
  int error = 0;

  // The body runs before the members are destroyed, so the connection goes before the TLS session
  // whose native handle it holds.
  ~Peer() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (fd >= 0) ::close(fd);
  }
};

ngtcp2_callbacks peer_callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { fill_random(dest, size); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
    fill_random(cid->data, size);
    cid->datalen = size;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  // Counts, then passes every argument on unchanged, so the key derivation stays that of the
  // ngtcp2 crypto helper.
  cb.update_key = [](ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                     ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                     std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                     const std::uint8_t* current_tx_secret, std::size_t secretlen, void* user) {
    ++static_cast<Peer*>(user)->key_updates_seen;
    return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                       current_rx_secret, current_tx_secret, secretlen, user);
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
    static_cast<Peer*>(user)->confirmed = true;
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t length, void* user, void*) {
    auto* peer = static_cast<Peer*>(user);
    // ngtcp2 delivers stream data in order and without gaps, so the checksum can be chained
    // without looking at the offset.
    peer->received_hash = fnv(std::span(data, length), peer->received_hash);
    peer->received += length;
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) peer->received_fin = true;
    // Gives the consumed bytes back as credit for the stream and the connection. Without it our
    // side would stall at 4 MiB, halfway through its stream.
    ngtcp2_conn_extend_max_stream_offset(conn, id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  };
  return cb;
}

// Prepares the socket, the connection and its link to TLS; no packet leaves until the first
// peer_write. ngtcp2 and the TLS session keep the address of `peer`, so it must not move
// afterwards.
void start_peer(Peer& peer, const ClientConfig& config, std::uint16_t server_port) {
  peer.tls = config.new_session("peer.test", tls::TransportMode::Quic).value();
  // Non-blocking, because peer_read drains the socket until recv has nothing left.
  peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer.fd, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(server_port);
  ASSERT_EQ(::bind(peer.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t length = sizeof local;
  // The bind used port 0, so the port the kernel chose has to be read back for the ngtcp2 path.
  ASSERT_EQ(::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  // Connecting allows plain send and recv, and makes the kernel drop datagrams from other
  // addresses.
  ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  ngtcp2_path_storage_init(&peer.path, reinterpret_cast<sockaddr*>(&local), sizeof local,
                           reinterpret_cast<sockaddr*>(&remote), sizeof remote, nullptr);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = 16;
  fill_random(dcid.data, dcid.datalen);
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = 4;
  params.initial_max_stream_data_uni = 4u << 20;
  params.initial_max_data = 8u << 20;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  // Packets of an Ethernet path rather than the loopback's 64 KiB, so that a few MiB are thousands
  // of packets under our keys.
  params.max_udp_payload_size = 1472;
  const ngtcp2_callbacks cb = peer_callbacks();
  ASSERT_EQ(ngtcp2_conn_client_new(&peer.conn, &dcid, &scid, &peer.path.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                   &params, nullptr, &peer),
            0);
  // The crypto helpers get from the TLS session back to the connection through this reference, so
  // it must be set before the handshake starts.
  peer.tls->conn_ref()->get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Peer*>(ref->user_data)->conn; };
  peer.tls->conn_ref()->user_data = &peer;
  ngtcp2_conn_set_tls_native_handle(peer.conn, peer.tls->native());
}

// Writes what ngtcp2 has, stream data up to `allowed`; false on a connection error.
bool peer_write(Peer& peer) {
  std::array<std::uint8_t, 1500> packet;
  // The cap of 64 packets returns control to the caller, which can then read acknowledgements and
  // serve timers.
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t now = now_ns();
    // Fails while our side's stream limit does not allow a stream yet; the id stays -1 and the
    // next round tries again.
    if (peer.confirmed && peer.stream < 0 && ngtcp2_conn_open_uni_stream(peer.conn, &peer.stream, nullptr) != 0)
      peer.stream = -1;
    ngtcp2_vec vec{};
    std::size_t pieces = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t stream = -1;
    if (peer.stream >= 0 && peer.sent < peer.data->size() && peer.sent < peer.allowed) {
      // ngtcp2 keeps pointers to this data for retransmission instead of copying it, so the buffer
      // must outlive the connection. The cast is only needed because ngtcp2_vec has a non-const
      // base.
      vec.base = const_cast<std::uint8_t*>(peer.data->data()) + peer.sent;
      vec.len = std::min(peer.allowed, peer.data->size()) - peer.sent;
      pieces = 1;
      stream = peer.stream;
      // Set only when the offered range reaches the end: with 8,372,224 bytes sent and the full
      // budget granted, the last 16,384 bytes carry it.
      if (peer.sent + vec.len == peer.data->size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(peer.conn, &peer.path.path, &info, packet.data(), packet.size(),
                                               &consumed, flags, stream, &vec, pieces, now);
    // The stream cannot take data now, but acknowledgements and window updates must still go out,
    // so write again without a stream.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
      n = ngtcp2_conn_writev_stream(peer.conn, &peer.path.path, &info, packet.data(), packet.size(), nullptr,
                                    NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
    }
    if (n < 0) {
      peer.error = static_cast<int>(n);
      return false;
    }
    if (n == 0) break;
    // Stays -1 for a packet without stream data, so only positive values advance the offset.
    if (consumed > 0) peer.sent += static_cast<std::size_t>(consumed);
    (void)::send(peer.fd, packet.data(), static_cast<std::size_t>(n), 0);
    // ngtcp2 refuses an update that comes too soon. The counter is then not reset, so with an
    // interval of 200 a refusal at packet 200 is retried at 201.
    if (peer.confirmed && peer.interval != 0 && ++peer.packets_under_key >= peer.interval &&
        ngtcp2_conn_initiate_key_update(peer.conn, now) == 0) {
      peer.packets_under_key = 0;
      ++peer.key_updates_started;
    }
  }
  // Called once after the burst, so that ngtcp2 can pace the next one; this feeds into the expiry
  // run_peer waits for.
  ngtcp2_conn_update_pkt_tx_time(peer.conn, now_ns());
  return true;
}

// Reads until the socket is empty. False means run_peer must stop: `error` is untouched if the
// connection closed after both streams were through, and set otherwise.
bool peer_read(Peer& peer) {
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return true;
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(peer.conn, &peer.path.path, &info, buffer.data(), static_cast<std::size_t>(n),
                                        now_ns());
    if (rv == NGTCP2_ERR_DRAINING && peer.received_fin && peer.sent == peer.data->size()) return false;  // our side is done
    if (rv != 0) {
      peer.error = rv;
      return false;
    }
  }
}

// Runs the peer until it has our whole stream and our side is done with both streams.
void run_peer(Peer& peer, std::future<OurSide>& served) {
  const auto deadline = Clock::now() + kLimit;
  auto next_chunk = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_chunk) {
      peer.allowed += kChunkBytes;
      // Advances by a fixed step rather than from the current time, so a loop that falls 20 ms
      // behind catches up, one chunk per round.
      next_chunk += kChunkPause;
    }
    if (!peer_write(peer)) return;
    const bool all_sent = peer.sent == peer.data->size();
    // The peer has to keep running until our side is done, because our side still waits for
    // acknowledgements that only this loop sends.
    if (peer.received_fin && all_sent && served.wait_for(0s) == std::future_status::ready) return;
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(peer.conn);
    const std::uint64_t now = now_ns();
    // Clamped to 5 ms before the cast, so a far-off expiry cannot overflow the int. An expiry 3.7
    // ms away gives 3, one already past gives 0.
    int wait_ms = expiry > now ? static_cast<int>(std::min<std::uint64_t>((expiry - now) / 1000000, 5)) : 0;
    // Waits at most 1 ms while data remains, to keep up with the 5 ms chunk schedule.
    if (!all_sent) wait_ms = std::min(wait_ms, 1);
    pollfd pfd{peer.fd, POLLIN, 0};
    ::poll(&pfd, 1, wait_ms);
    if (!peer_read(peer)) return;
    // Runs due timers such as loss detection; whatever they make necessary is sent by peer_write
    // in the next round.
    if (ngtcp2_conn_get_expiry(peer.conn) <= now_ns() && ngtcp2_conn_handle_expiry(peer.conn, now_ns()) != 0) {
      peer.error = -1;
      return;
    }
  }
  peer.error = -2;  // out of time
}

struct KeyUpdateCase {
  const char* name;
  // 0 leaves the default of QuicConfig in place.
  std::uint64_t our_interval;   // packets under one key on our side
  std::uint64_t peer_interval;  // 0: the peer never starts one
};

class KeyUpdates : public ::testing::TestWithParam<KeyUpdateCase> {};

TEST_P(KeyUpdates, StreamsArriveIntactThroughDozensOfKeyUpdates) {
  const KeyUpdateCase& c = GetParam();
  // Declared first so that it is destroyed last. Its threads run our side, while the test's own
  // thread drives the peer.
  Loop loop;
  QuicConfig server_config;
  if (c.our_interval != 0) server_config.key_update_packets = c.our_interval;
  auto server_identity = RpkIdentity::generate().value();
  auto bound = QuicEndpoint::bind_dual(loop.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                       server_identity, TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(),
                                       server_config);
  ASSERT_TRUE(bound) << bound.error().display();
  QuicEndpoint server = std::move(bound).value();
  const auto to_peer = std::make_shared<const Bytes>(pattern(kStreamBytes, 1));
  const Bytes to_us = pattern(kStreamBytes, 2);

  auto served = loop.spawn(serve_one(server, to_peer));
  // The peer accepts only the server's identity, while the server accepts any key, so a freshly
  // generated one will do here.
  auto client_config =
      QuicConfig{}.build_client_config(RpkIdentity::generate().value(), TrustPolicy::pinned(server_identity->peer_id()));
  ASSERT_TRUE(client_config);
  Peer peer;
  peer.interval = c.peer_interval;
  peer.data = &to_us;
  start_peer(peer, *client_config.value(), server.local_addr().value().port());
  run_peer(peer, served);
  // Bounds the wait, so that a stuck server side fails the test instead of blocking in get().
  ASSERT_EQ(served.wait_for(kLimit), std::future_status::ready);
  const OurSide ours = served.get();

  EXPECT_EQ(peer.error, 0) << ngtcp2_strerror(peer.error);
  EXPECT_EQ(ours.failure, "");
  EXPECT_TRUE(ours.sent);
  EXPECT_EQ(ours.received, kStreamBytes);
  EXPECT_EQ(ours.received_hash, fnv(to_us));
  EXPECT_TRUE(peer.received_fin);
  EXPECT_EQ(peer.received, kStreamBytes);
  EXPECT_EQ(peer.received_hash, fnv(*to_peer));
  std::printf("[ key updates ] %s: %llu in all, %llu started by the peer\n", c.name,
              static_cast<unsigned long long>(peer.key_updates_seen),
              static_cast<unsigned long long>(peer.key_updates_started));
  // ngtcp2 calls update_key once per key update, whoever started it.
  const std::uint64_t updates = peer.key_updates_seen;
  if (c.peer_interval != 0) {
    EXPECT_GE(peer.key_updates_started, 20u);
  } else {
    EXPECT_EQ(peer.key_updates_started, 0u);
  }
  EXPECT_GE(updates, 20u);  // in "ours", every one was started by our side
}

// In "both" the peer's interval is 200 / 2 + 37 = 137 packets, so the two sides count towards
// their updates at different rates.
INSTANTIATE_TEST_SUITE_P(Transport, KeyUpdates,
                         ::testing::Values(KeyUpdateCase{"ours", kTinyInterval, 0},
                                           KeyUpdateCase{"peers", 0, kTinyInterval},
                                           KeyUpdateCase{"both", kTinyInterval, kTinyInterval / 2 + 37}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nq::transport
