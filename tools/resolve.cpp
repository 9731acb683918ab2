/*
 * Turns host:port text into IPv4 and IPv6 socket addresses, and formats or reads back such
 * addresses. resolve() cuts the text with split(), passes the parts to lookup() once or twice, and
 * copies the entries of the getaddrinfo list into SocketAddress values that outlive it. Malformed
 * text and failed lookups leave as a CliError, so a returned vector holds at least one address.
 */
#include "resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_error.hpp"

namespace nqtool {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[ipv6]:port", after trimming blanks as the library does.
HostPort split(const std::string& text, const std::string& what) {
  // Builds the error without throwing it, so that each check below throws in its own line; the
  // message quotes the text as typed, blanks included.
  const auto bad = [&](const std::string& why) {
    return CliError(kExitAddress, "invalid " + what + " '" + text + "': " + why);
  };
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) throw bad("expected host:port");
  const std::string trimmed = text.substr(first, last - first + 1);
  HostPort parts;
  std::size_t colon;
  if (trimmed[0] == '[') {
    // For "[::1]:443" close is 4, so the host is the 3 characters "::1", colon is 5 and the port
    // is "443".
    const std::size_t close = trimmed.find(']');
    if (close == std::string::npos) throw bad("missing ']'");
    parts.host = trimmed.substr(1, close - 1);
    colon = close + 1;
    if (colon >= trimmed.size() || trimmed[colon] != ':') throw bad("expected [ipv6]:port");
  } else {
    colon = trimmed.rfind(':');
    if (colon == std::string::npos) throw bad("expected host:port");
    parts.host = trimmed.substr(0, colon);
    // The split is at the last colon, so "::1:80" gives the host "::1"; a colon left in the host
    // means nobody can tell where the address ends, and it is refused.
    if (parts.host.find(':') != std::string::npos) throw bad("an IPv6 address goes in brackets, [ipv6]:port");
  }
  parts.port = trimmed.substr(colon + 1);
  if (parts.host.empty()) throw bad("missing host");
  if (parts.port.empty()) throw bad("missing port");
  // The resolver would wrap a number past 65535 silently; a name (a service) is its business.
  if (parts.port.find_first_not_of("0123456789") == std::string::npos &&
      (parts.port.size() > 5 || std::stoul(parts.port) > 65535))
    throw bad("port out of range");
  return parts;
}

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoFree>;

int lookup(const HostPort& parts, AddressUse use, int flags, AddrinfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and callers would
  // try it repeatedly.
  hints.ai_socktype = use == AddressUse::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = flags | (use == AddressUse::kTcpListen ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  const int status = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &list);
  // Frees the list of an earlier call, if any; unique_ptr skips its deleter for null, so
  // freeaddrinfo is never handed a null list.
  out.reset(list);
  return status;
}

}  // namespace

// Any family but AF_INET6 is read as IPv4, so the address must be one of the two, as those from
// resolve() are. The brackets make the IPv6 form one that split() accepts.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

std::vector<SocketAddress> resolve(const std::string& host_port, AddressUse use, const std::string& what) {
  const HostPort parts = split(host_port, what);
  AddrinfoList list;
  // A numeric address needs no resolver; only what is not one is looked up as a name.
  int status = lookup(parts, use, AI_NUMERICHOST, list);
  if (status == EAI_NONAME) status = lookup(parts, use, 0, list);
  if (status != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have their own texts.
    const std::string why = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    throw CliError(kExitAddress, "cannot resolve " + what + " '" + host_port + "': " + why);
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Keeps the memcpy below within storage.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty())
    throw CliError(kExitAddress, "cannot resolve " + what + " '" + host_port + "': no IPv4 or IPv6 address");
  return addresses;
}

SocketAddress local_address(int fd) {
  SocketAddress address;
  // getsockname reads the length as the room available and overwrites it with the size of the
  // address.
  address.length = sizeof address.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
    throw CliError(kExitFailed, std::string("cannot read a socket's local address: ") + std::strerror(errno));
  return address;
}

}  // namespace nqtool
