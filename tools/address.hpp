// Remote addresses as a person types them: "ip:port", "[ipv6]:port" or "host:port". The library
// takes numeric addresses only, so names are resolved here: a numeric host as it is, otherwise by
// the system's resolver, taking its first answer (the order the system prefers, IPv6 or IPv4).
#pragma once

#include <string>

namespace nqtool {

struct RemoteAddress {
  std::string typed;    // as given, trimmed
  std::string numeric;  // "ip:port" or "[ipv6]:port", what the library is given
  bool ipv6 = false;

  // The typed text, and the numeric address when they differ: "localhost:4433 at [::1]:4433".
  std::string display() const { return typed == numeric ? typed : typed + " at " + numeric; }
};

// Throws CliError kExitAddress when the text is not host:port or the host does not resolve.
RemoteAddress resolve_remote(const std::string& text);

}  // namespace nqtool
