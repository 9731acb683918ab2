// An endpoint's accept loop, the handshake task it starts for each attempt, and the report of an
// endpoint that can no longer work.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "async/broadcast.hpp"

namespace nq {

struct RuntimeInner;
struct EndpointEntry;

// Runs for every endpoint until it is closed. A listening endpoint's attempts each get a handshake
// task; an endpoint whose transport closes on its own (its receive loop failed) is reported failed.
asio::awaitable<void> run_accept_loop(async::BroadcastObserver shutdown_watch, std::shared_ptr<EndpointEntry> entry,
                                      std::shared_ptr<RuntimeInner> inner);

// The endpoint's connections end as an internal failure, then the endpoint closes; nothing happens
// once it is closed.
void report_endpoint_failure(RuntimeInner& inner, const std::shared_ptr<EndpointEntry>& entry);

}  // namespace nq
