// Addresses typed on the command line ("host:port", "[ipv6]:port"), turned into socket addresses:
// numeric ones directly, names through the system's resolver, in the order the system prefers.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace nqtool {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // The numeric form the library takes: "192.0.2.1:80" or "[2001:db8::1]:80".
  std::string text() const;
};

// Which kind of socket the address is for: a name's addresses are asked for once per kind.
enum class AddressUse { kTcpConnect, kTcpListen, kUdp };

// Every address of `host_port`, the preferred first. A numeric host is taken as it is, without
// asking the resolver. Throws CliError (kExitAddress) naming `what` when the text is malformed
// or the name does not resolve.
std::vector<SocketAddress> resolve(const std::string& host_port, AddressUse use, const std::string& what);

// The local address a socket is bound to.
SocketAddress local_address(int fd);

}  // namespace nqtool
