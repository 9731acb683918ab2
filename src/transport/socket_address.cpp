/*
 * Converts addresses between Asio endpoints and raw sockaddr storage, and classifies them by
 * family and address bytes. IPv4-mapped IPv6 addresses count as IPv4 for the loopback and header
 * questions.
 */
#include "transport/socket_address.hpp"

#include <arpa/inet.h>

namespace nq::transport {

SocketAddress SocketAddress::from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  SocketAddress address;
  address.length = static_cast<socklen_t>(endpoint.size());
  std::memcpy(&address.storage, endpoint.data(), endpoint.size());
  return address;
}

asio::ip::udp::endpoint SocketAddress::to_endpoint() const {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

SocketAddress SocketAddress::mapped_to_v6() const {
  if (!is_v4()) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  SocketAddress mapped;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  // The port is copied as it stands because both structures keep it in network byte order. Address
  // bytes 0 to 9 stay zero from the initialised storage, which the mapped form requires.
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  mapped.length = sizeof(sockaddr_in6);
  return mapped;
}

bool SocketAddress::is_loopback() const noexcept {
  // ntohl puts the first octet in the top byte: 0x7f000001 >> 24 is 0x7f, or 127. In a mapped
  // address that octet is byte 12.
  if (is_v4()) return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
  if (!is_v6()) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

bool SocketAddress::carries_v4() const noexcept {
  if (is_v4()) return true;
  return is_v6() && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
}

}  // namespace nq::transport
