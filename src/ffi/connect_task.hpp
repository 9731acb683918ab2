// The task behind norvane_quic_connection_open: the handshake, its race with a close request,
// publication of the established connection, and then the connection's driver.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "async/broadcast.hpp"
#include "async/loop_set.hpp"
#include "identity/peer_id.hpp"

namespace nq {

struct RuntimeInner;
struct EndpointEntry;
struct ConnectionEntry;

struct ConnectTaskState {
  std::string server_name;
  asio::ip::udp::endpoint remote;
  std::shared_ptr<EndpointEntry> endpoint;
  async::BroadcastObserver close_watch;  // created together with the close signal
  std::shared_ptr<RuntimeInner> inner;
  std::shared_ptr<ConnectionEntry> entry;
  std::optional<PeerId> expected_peer;
  async::LoopSeat seat;  // the connection's place, on the loop this task runs on
};

asio::awaitable<void> run_connect_task(ConnectTaskState state);

}  // namespace nq
