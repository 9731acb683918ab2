/*
 * Builds the value that records how a connection ended and turns it into text. Each factory fills
 * just the fields its kind uses and leaves the rest at their defaults, and to_string chooses by
 * kind which fields to read. Nothing is shared between calls.
 */
#include "transport/connection_error.hpp"

#include <array>
#include <cstdio>

namespace nq::transport {

ConnectionError ConnectionError::application_closed(std::uint64_t code, std::vector<std::uint8_t> reason) {
  ConnectionError e;
  e.kind = Kind::ApplicationClosed;
  e.code = code;
  e.reason = std::move(reason);
  return e;
}

ConnectionError ConnectionError::connection_closed(std::uint64_t code, std::vector<std::uint8_t> reason) {
  ConnectionError e;
  e.kind = Kind::ConnectionClosed;
  e.code = code;
  e.reason = std::move(reason);
  return e;
}

ConnectionError ConnectionError::transport_error(std::uint64_t code, std::string description) {
  ConnectionError e;
  e.kind = Kind::TransportError;
  e.code = code;
  e.description = std::move(description);
  return e;
}

// For kinds whose text is fixed: code stays 0 and to_string ignores it.
ConnectionError ConnectionError::of_kind(Kind kind) {
  ConnectionError e;
  e.kind = kind;
  return e;
}

std::string transport_error_name(std::uint64_t code) {
  // Indexed by the code itself, so the order is fixed: 0x0a gives PROTOCOL_VIOLATION, 0x10 the
  // last entry.
  static constexpr std::array<const char*, 0x11> kNames = {
      "NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR", "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR", "FRAME_ENCODING_ERROR", "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN", "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR", "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  if (code < kNames.size()) return kNames[code];
  char text[64];
  // The low byte is the TLS alert: 0x128 gives "crypto error 0x128 (TLS alert 40)". Either format
  // fits well within the 64 bytes.
  if (code >= 0x100 && code <= 0x1ff) {
    std::snprintf(text, sizeof text, "crypto error 0x%llx (TLS alert %u)", static_cast<unsigned long long>(code),
                  static_cast<unsigned>(code & 0xff));
  } else {
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  }
  return text;
}

namespace {

std::string with_reason(std::string text, const std::vector<std::uint8_t>& reason) {
  // An empty reason adds no dangling colon; code 7 with "bye" reads "closed by peer: application
  // error 7: bye".
  if (reason.empty()) return text;
  text += ": ";
  text.append(reason.begin(), reason.end());
  return text;
}

}  // namespace

std::string ConnectionError::to_string() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return with_reason("closed by peer: application error " + std::to_string(code), reason);
    case Kind::ConnectionClosed:
      return with_reason("aborted by peer: " + transport_error_name(code), reason);
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      // Without a description the code's name stands in, so the text is never empty.
      return description.empty() ? transport_error_name(code) : description;
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  // Reached only if kind holds none of the enumerators; with no default case, compilers can warn
  // when a new one is unhandled.
  return "closed";
}

}  // namespace nq::transport
