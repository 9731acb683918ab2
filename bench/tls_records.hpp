// Moving bytes through a GnuTLS session over a blocking TCP socket, the way the TLS-over-TCP
// references do it: whole records, several corked into one write.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>

namespace nq::bench {

constexpr std::size_t kRecordSize = 16384;    // TLS's largest plaintext record
constexpr std::size_t kRecordsPerFlush = 16;  // records corked into one write

// Throws std::runtime_error naming `what` when rc is a GnuTLS error.
void check_gnutls(long long rc, const char* what);
// Sends all of data, retrying where GnuTLS asks to.
void send_all(gnutls_session_t s, const std::uint8_t* data, std::size_t size);
// Reads up to `size` bytes; 0 at the end of the stream (a close without close_notify too).
std::size_t receive_some(gnutls_session_t s, std::uint8_t* data, std::size_t size);
// Sends data as whole records, kRecordsPerFlush of them per write, as a tuned TLS sender does.
void send_records(gnutls_session_t s, const std::uint8_t* data, std::size_t size);

}  // namespace nq::bench
