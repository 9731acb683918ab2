/*
 * Wraps GnuTLS record calls so that callers see either progress or an exception. The senders
 * return once all their data has been accepted, and send_records also flushes it; the receiver
 * returns whatever one read gives.
 */
#include "tls_records.hpp"

#include <sys/types.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nq::bench {

void check_gnutls(long long rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(static_cast<int>(rc)));
}

void send_all(gnutls_session_t s, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // May accept less than asked, so the loop advances by what was taken.
    const ssize_t n = gnutls_record_send(s, data, size);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    check_gnutls(n, "send");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t receive_some(gnutls_session_t s, std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = gnutls_record_recv(s, data, size);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    // A peer that just closes its socket ends the stream as a close_notify would.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    check_gnutls(n, "receive");
    return static_cast<std::size_t>(n);
  }
}

void send_records(gnutls_session_t s, const std::uint8_t* data, std::size_t size) {
  for (std::size_t offset = 0; offset < size;) {
    // For 300000 bytes the first flush carries 16 full records, 262144 bytes, and the second
    // carries two full ones and one of 5088.
    gnutls_record_cork(s);
    for (std::size_t i = 0; i < kRecordsPerFlush && offset < size; ++i) {
      const std::size_t n = std::min(kRecordSize, size - offset);
      send_all(s, data + offset, n);
      offset += n;
    }
    check_gnutls(gnutls_record_uncork(s, GNUTLS_RECORD_WAIT), "uncork");
  }
}

}  // namespace nq::bench
