// How a connection ended, as this side understands it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::transport {

struct ConnectionError {
  enum class Kind {
    ApplicationClosed,  // the peer closed with an application error code (code, reason)
    ConnectionClosed,   // the peer closed with a transport error code (code, reason)
    VersionMismatch,    // the peer speaks no QUIC version we do
    TransportError,     // we detected an error and closed (code sent, description)
    Reset,              // the peer answered with a stateless reset
    TimedOut,           // nothing heard within the idle timeout (or the handshake took too long)
    LocallyClosed,      // this side closed it
    CidsExhausted,      // no connection ID left to talk to the peer with
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::vector<std::uint8_t> reason;  // the peer's reason bytes, as received
  std::string description;           // TransportError: what went wrong here

  static ConnectionError application_closed(std::uint64_t code, std::vector<std::uint8_t> reason);
  static ConnectionError connection_closed(std::uint64_t code, std::vector<std::uint8_t> reason);
  static ConnectionError transport_error(std::uint64_t code, std::string description);
  static ConnectionError of_kind(Kind kind);

  // Human text, used after "QUIC connection error: ".
  std::string to_string() const;
};

// The RFC 9000 name of a transport error code, "crypto error 0x1NN (TLS alert N)" for TLS alerts,
// "0x..." otherwise.
std::string transport_error_name(std::uint64_t code);

}  // namespace nq::transport
