// A listening endpoint's accept loop and the handshake task it starts for each attempt.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "async/broadcast.hpp"

namespace nq {

struct RuntimeInner;
struct EndpointEntry;

asio::awaitable<void> run_accept_loop(async::BroadcastObserver shutdown_watch, std::shared_ptr<EndpointEntry> entry,
                                      std::shared_ptr<RuntimeInner> inner);

}  // namespace nq
