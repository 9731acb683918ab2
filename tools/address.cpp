/*
 * Turns address text typed by a user into socket addresses, and socket addresses back into numeric
 * text. Both resolving entry points follow one path: trim the text, split it into host and port,
 * then look the host up. The split and the lookup report trouble as a string in their result, and
 * the entry points turn that into a CliError with their own wording. An empty string therefore
 * means success, and it has to be tested before the rest of a result is used.
 */
#include "address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_error.hpp"

namespace nqtool {
namespace {

constexpr const char* kBlanks = " \t\r\n";

// Blanks around the text go, as the library trims them.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

struct HostPort {
  std::string host;
  std::string port;
  std::string fault;  // why the text is not host:port; empty when it is
};

// Splits a trimmed "host:port" or "[ipv6]:port"; the port is a number up to 65535, and 0 only for
// a listening address.
HostPort split(const std::string& text, AddressUse use) {
  HostPort parts;
  // Returns a copy of the parts with the reason set; host or port may already be filled in, so
  // callers test fault first.
  const auto bad = [&](const char* why) {
    parts.fault = why;
    return parts;
  };
  if (text.empty()) return bad("expected host:port");
  std::size_t colon;
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return bad("missing ']'");
    parts.host = text.substr(1, close - 1);
    // For "[::1]:80" the bracket closes at index 4, so the colon must be at 5, the host is "::1"
    // and the port "80".
    colon = close + 1;
    if (colon >= text.size() || text[colon] != ':') return bad("expected [ipv6]:port");
  } else {
    // Searching from the end leaves any earlier colon in the host: "::1:80" gives the host "::1",
    // which the check below refuses.
    colon = text.rfind(':');
    if (colon == std::string::npos) return bad("expected host:port");
    parts.host = text.substr(0, colon);
    // An IPv6 address without brackets cannot be told apart from its port.
    if (parts.host.find(':') != std::string::npos) return bad("an IPv6 address goes in brackets, [ipv6]:port");
  }
  parts.port = text.substr(colon + 1);
  if (parts.host.empty()) return bad("missing host");
  if (parts.port.empty()) return bad("missing port");
  if (parts.port.find_first_not_of("0123456789") != std::string::npos) return bad("the port is not a number");
  // At most five digits reach std::stoul, so the value is 99999 or less and the conversion cannot
  // throw.
  if (parts.port.size() > 5) return bad("port out of range");
  const unsigned long number = std::stoul(parts.port);
  if (number > 65535 || (number == 0 && use != AddressUse::kTcpListen)) return bad("port out of range");
  // Rewriting the number drops leading zeros: "00080" becomes "80".
  parts.port = std::to_string(number);
  return parts;
}

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoFree>;

// Runs one getaddrinfo query and returns its status; `out` owns the list on success and is empty
// after a failure.
int lookup(const HostPort& parts, AddressUse use, int flags, AddrinfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = use == AddressUse::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV | (use == AddressUse::kTcpListen ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &list);
  out.reset(status == 0 ? list : nullptr);
  return status;
}

// The addresses of a well-formed host:port, or why there are none.
struct Found {
  std::vector<SocketAddress> addresses;
  std::string failure;
};

Found find(const HostPort& parts, AddressUse use) {
  Found found;
  AddrinfoList list;
  // A numeric address needs no resolver; only what is not one is looked up as a name.
  int status = lookup(parts, use, AI_NUMERICHOST, list);
  // Only "not a numeric address" leads to the second, resolving query; any other failure of the
  // first is reported as it is.
  if (status == EAI_NONAME) status = lookup(parts, use, 0, list);
  if (status != 0) {
    // EAI_SYSTEM means the reason is in errno, which must be read before another call can change
    // it.
    found.failure = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return found;
  }
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Keeps the copy below within the storage of SocketAddress.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    found.addresses.push_back(address);
  }
  // An empty failure thus guarantees at least one address, which resolve_remote relies on when it
  // takes the front one.
  if (found.addresses.empty()) found.failure = "no IPv4 or IPv6 address";
  return found;
}

}  // namespace

// Any family but AF_INET6 is read as IPv4, so the address must be one of the two. Ports are stored
// in network byte order, hence ntohs.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    std::string text = "[";
    text += host;
    // A link-local address needs its interface, which the library takes as a number.
    if (v6->sin6_scope_id != 0) text.append(1, '%').append(std::to_string(v6->sin6_scope_id));
    text += "]:";
    text += std::to_string(ntohs(v6->sin6_port));
    return text;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Messages quote the text as typed, blanks included, because only the copy given to split is
// trimmed.
std::vector<SocketAddress> resolve(const std::string& host_port, AddressUse use, const std::string& what) {
  const HostPort parts = split(trim(host_port), use);
  if (!parts.fault.empty()) throw CliError(kExitAddress, "invalid " + what + " '" + host_port + "': " + parts.fault);
  Found found = find(parts, use);
  if (!found.failure.empty())
    throw CliError(kExitAddress, "cannot resolve " + what + " '" + host_port + "': " + found.failure);
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(found.addresses);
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

// Splitting as kUdp refuses port 0. The specific fault is dropped in favour of one message showing
// the accepted forms, while a lookup failure keeps its reason.
RemoteAddress resolve_remote(const std::string& text) {
  RemoteAddress remote;
  remote.typed = trim(text);
  const HostPort parts = split(remote.typed, AddressUse::kUdp);
  if (!parts.fault.empty())
    throw CliError(kExitAddress, "invalid remote address '" + remote.typed + "': expected HOST:PORT or [IPV6]:PORT");
  const Found found = find(parts, AddressUse::kUdp);
  if (!found.failure.empty()) throw CliError(kExitAddress, "cannot resolve '" + parts.host + "': " + found.failure);
  const SocketAddress& best = found.addresses.front();
  remote.numeric = best.text();
  remote.ipv6 = best.family() == AF_INET6;
  return remote;
}

}  // namespace nqtool
