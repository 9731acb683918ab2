/*
 * Builds the pieces that simulated tests are made of: endpoints on a simulated network, and
 * coroutines that accept a connection, move one stream across it or wait for its end. The
 * coroutines report through references to the caller's result objects, and an exception they end
 * with lands in a shared exception pointer. Nothing is returned to the test directly; it runs the
 * network until the results it wants are filled in. Those result objects must therefore outlive
 * the run.
 */
#include "simnet/sim_helpers.hpp"

#include <stdexcept>

#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"

namespace nq::simnet {

using transport::QuicConnection;
using transport::QuicEndpoint;

// The factor 131 is odd, so 256 neighbouring offsets get 256 different values. The i / 4099 term
// breaks the repetition after that: offset 0 gives 0, while offset 4352 (17 * 256) gives 1, so
// pieces swapped at multiples of 256 can show too.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

// The payload limit, drop rule and queue size keep LinkScript's defaults.
LinkScript path_with(Duration delay, double loss, Duration jitter, double bytes_per_second) {
  LinkScript s;
  s.delay = delay;
  s.loss = loss;
  s.jitter = jitter;
  s.bytes_per_second = bytes_per_second;
  return s;
}

// Each call generates a new identity, so two endpoints do not share a key.
QuicEndpoint open_endpoint(Network& net, const Address& address, const QuicConfig& config) {
  auto opened = QuicEndpoint::open_dual(net.context(), net.open_port(address), net.clock(), net.random(),
                                        RpkIdentity::generate().value(), TrustPolicy::allow_any_rpk(),
                                        TrustPolicy::allow_any_rpk(), config);
  if (!opened) throw std::runtime_error(opened.error().display());
  return std::move(opened).value();
}

// A failed attempt leaves `out` empty and raises nothing, so a test sees it as a wait that reaches
// its limit.
asio::awaitable<void> accept_one(QuicEndpoint endpoint, std::optional<QuicConnection>& out) {
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) co_return;
  auto accepted = co_await endpoint.finish_incoming(std::move(*attempt));
  if (accepted) out = std::move(accepted).value();
}

// A failure ends the run at once instead of letting it use up `limit`. It stays stored, so later
// calls throw it again.
bool SimulatedPeers::run_until(const std::function<bool()>& done, Duration limit) {
  const bool reached = net.run_until([&] { return failure != nullptr || done(); }, limit);
  if (failure) std::rethrow_exception(failure);
  return reached;
}

namespace {

// The connection and the data are taken by value: the coroutine's frame keeps both alive while it
// is suspended.
asio::awaitable<void> send_all(QuicConnection connection, std::shared_ptr<const Bytes> data, Transfer& t) {
  auto opened = co_await connection.connection->open_uni();
  if (!opened) co_return;
  transport::SendStream send = std::move(opened).value();
  t.written = co_await send.write_all(data);
  send.finish();
  co_await send.stopped();  // keeps the stream until everything is acknowledged
}

asio::awaitable<void> receive_all(QuicConnection connection, Network& net, Transfer& t) {
  auto accepted = co_await connection.connection->accept_uni();
  if (!accepted) co_return;
  transport::RecvStream recv = std::move(accepted).value();
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const transport::ReadResult r = co_await recv.read(buffer);
    // Whatever is not data ends the transfer. `done_at` is set in either case, so only `finished`
    // tells a complete stream from a broken one.
    if (r.kind != transport::ReadResult::Kind::Data) {
      t.finished = r.kind == transport::ReadResult::Kind::Fin;
      t.done_at = net.now();
      co_return;
    }
    t.received.insert(t.received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
  }
}

asio::awaitable<void> await_end(QuicConnection connection, Network& net, Ending& e) {
  e.error = co_await connection.connection->closed();
  e.at = net.now();
}

}  // namespace

// `written` comes from the sending coroutine, the other fields from the receiving one, so one side
// can be done while the other still waits.
void start_transfer(Network& net, const QuicConnection& sender, const QuicConnection& receiver,
                    std::shared_ptr<const Bytes> data, Transfer& transfer, std::exception_ptr& failure) {
  spawn(net, send_all(sender, std::move(data), transfer), failure);
  spawn(net, receive_all(receiver, net, transfer), failure);
}

void watch_end(Network& net, const QuicConnection& connection, Ending& ending, std::exception_ptr& failure) {
  spawn(net, await_end(connection, net, ending), failure);
}

}  // namespace nq::simnet
