// The driver of one established connection: it takes in what the peer sends (datagrams and
// peer-opened streams) until either side ends the connection, then reports the end.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "transport/quic_connection.hpp"

namespace nq {

struct RuntimeInner;
struct ConnectionEntry;

asio::awaitable<void> drive_connection(transport::QuicConnection connection, std::shared_ptr<RuntimeInner> inner,
                                       std::shared_ptr<ConnectionEntry> entry);

}  // namespace nq
