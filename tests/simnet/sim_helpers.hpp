// What simulated tests of our endpoints share: endpoints opened on the network, coroutines whose
// failure fails the test, a stream from one side to the other, and a connection's end.
#pragma once

#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "simnet/sim_network.hpp"
#include "transport/quic_endpoint.hpp"

namespace nq::simnet {

using Bytes = std::vector<std::uint8_t>;

inline double seconds_of(Timestamp span) { return static_cast<double>(span) / 1e9; }
inline Timestamp ns(Duration d) { return static_cast<Timestamp>(d.count()); }

// Bytes that differ from one offset to the next, so that a misplaced piece shows.
Bytes pattern(std::size_t size);

LinkScript path_with(Duration delay, double loss = 0, Duration jitter = Duration{0}, double bytes_per_second = 0);

// Runs `task` on the network's loop; the first exception it ends with is kept in `failure`.
template <class Task>
void spawn(Network& net, Task task, std::exception_ptr& failure) {
  asio::co_spawn(net.context(), std::move(task), [&failure](std::exception_ptr e) {
    if (e && !failure) failure = e;
  });
}

// An accepting endpoint at `address` that trusts any peer.
transport::QuicEndpoint open_endpoint(Network& net, const Address& address, const QuicConfig& config);
// Takes the endpoint's first attempt and keeps the connection it gives.
asio::awaitable<void> accept_one(transport::QuicEndpoint endpoint, std::optional<transport::QuicConnection>& out);

// A server and a client endpoint on one network, the connection between them, and the first
// failure of the coroutines run for them. Fixtures add how they connect.
struct SimulatedPeers {
  explicit SimulatedPeers(std::uint64_t seed = 1) : net(seed) {}
  // Runs until `done` holds (true) or `limit` passes (false); a coroutine's failure is thrown.
  bool run_until(const std::function<bool()>& done, Duration limit);

  Network net;  // first: outlives everything below
  std::exception_ptr failure;
  std::optional<transport::QuicEndpoint> server_endpoint;
  std::optional<transport::QuicEndpoint> client_endpoint;
  std::optional<transport::QuicConnection> server;
  std::optional<transport::QuicConnection> client;
};

// One stream from `sender` to `receiver`: what arrived, and when it ended.
struct Transfer {
  Bytes received;
  bool written = false;
  bool finished = false;
  std::optional<Timestamp> done_at;
};
void start_transfer(Network& net, const transport::QuicConnection& sender, const transport::QuicConnection& receiver,
                    std::shared_ptr<const Bytes> data, Transfer& transfer, std::exception_ptr& failure);

// How and when a connection ended.
struct Ending {
  std::optional<transport::ConnectionError> error;
  std::optional<Timestamp> at;
};
void watch_end(Network& net, const transport::QuicConnection& connection, Ending& ending,
               std::exception_ptr& failure);

}  // namespace nq::simnet
