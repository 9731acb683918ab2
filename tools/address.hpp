// Addresses typed on the command line: "ip:port", "[ipv6]:port" or "host:port", the port a number.
// A numeric host is taken as it is, without asking the resolver; a name goes to the system's
// resolver, whose answers come in the order the system prefers (IPv6 or IPv4).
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
  // The numeric form the library takes: "192.0.2.1:80", "[2001:db8::1]:80" or "[fe80::1%2]:80".
  std::string text() const;
};

// Which kind of socket the address is for: a name's addresses are asked for once per kind, and
// only a listening address may have port 0 (any free port).
enum class AddressUse { kTcpConnect, kTcpListen, kUdp };

// Every address of `host_port`, the preferred first. Throws CliError (kExitAddress) naming `what`
// when the text is malformed or the name does not resolve.
std::vector<SocketAddress> resolve(const std::string& host_port, AddressUse use, const std::string& what);

// The local address a socket is bound to.
SocketAddress local_address(int fd);

// The QUIC peer that connect and ping reach: the system's first answer.
struct RemoteAddress {
  std::string typed;    // as given, trimmed
  std::string numeric;  // what the library is given, SocketAddress::text()
  bool ipv6 = false;

  // The typed text, and the numeric address when they differ: "localhost:4433 at [::1]:4433".
  std::string display() const { return typed == numeric ? typed : typed + " at " + numeric; }
};

// resolve(text, kUdp) with connect's messages: throws CliError (kExitAddress) when the text is not
// HOST:PORT or the host does not resolve.
RemoteAddress resolve_remote(const std::string& text);

}  // namespace nqtool
