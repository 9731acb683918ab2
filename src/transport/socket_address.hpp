// A socket address as the kernel and ngtcp2 see it (sockaddr storage plus length), with the
// conversions to and from Asio's endpoint type.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstring>

namespace nq::transport {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress from_endpoint(const asio::ip::udp::endpoint& endpoint);
  asio::ip::udp::endpoint to_endpoint() const;

  // IPv4 written as an IPv4-mapped IPv6 address, for sending through a dual-stack IPv6 socket.
  SocketAddress mapped_to_v6() const;
  bool is_v4() const noexcept { return storage.ss_family == AF_INET; }
  bool is_v6() const noexcept { return storage.ss_family == AF_INET6; }
  // 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
  bool is_loopback() const noexcept;
  // An IPv4 address, or one mapped into IPv6: packets to it carry an IPv4 header.
  bool carries_v4() const noexcept;

  sockaddr* data() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
  }
};

}  // namespace nq::transport
