#include "address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "cli_error.hpp"

namespace nqtool {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

CliError bad_syntax(const std::string& text) {
  return CliError(kExitAddress, "invalid remote address '" + text + "': expected HOST:PORT or [IPV6]:PORT");
}

// Splits "host:port" and "[ipv6]:port"; the port must be a number from 1 to 65535.
std::pair<std::string, std::string> split_host_port(const std::string& text) {
  std::string host;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') throw bad_syntax(text);
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) throw bad_syntax(text);
    host = text.substr(0, colon);
    // An IPv6 address without brackets cannot be told apart from its port.
    if (host.find(':') != std::string::npos) throw bad_syntax(text);
  }
  const std::string port = text.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    throw bad_syntax(text);
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535) throw bad_syntax(text);
  return {host, std::to_string(number)};
}

int lookup(const std::string& host, const std::string& port, int flags, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  out.reset(status == 0 ? list : nullptr);
  return status;
}

}  // namespace

RemoteAddress resolve_remote(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  RemoteAddress address;
  address.typed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  const auto [host, port] = split_host_port(address.typed);

  AddrInfoList found;
  if (lookup(host, port, AI_NUMERICHOST, found) != 0) {
    const int status = lookup(host, port, 0, found);
    if (status != 0)
      throw CliError(kExitAddress, "cannot resolve '" + host + "': " +
                                       (status == EAI_SYSTEM ? std::string("system error") : ::gai_strerror(status)));
  }
  const addrinfo* best = found.get();
  char numeric_host[NI_MAXHOST];
  if (::getnameinfo(best->ai_addr, best->ai_addrlen, numeric_host, sizeof numeric_host, nullptr, 0, NI_NUMERICHOST) !=
      0)
    throw CliError(kExitAddress, "cannot use the address of '" + host + "'");
  address.ipv6 = best->ai_family == AF_INET6;
  address.numeric = address.ipv6 ? "[" + std::string(numeric_host) + "]:" + port : std::string(numeric_host) + ":" + port;
  return address;
}

}  // namespace nqtool
