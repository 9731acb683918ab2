/*
 * Parses kPriorityString into a shared, immutable GnuTLS priority, or returns a TLS configuration
 * error.
 */
#include "tls/priority.hpp"

#include <string>

namespace nq::tls {

Result<std::shared_ptr<const Priority>> Priority::create() {
  const std::string text(kPriorityString);
  gnutls_priority_t raw = nullptr;
  const char* error_at = nullptr;
  const int rc = gnutls_priority_init2(&raw, text.c_str(), &error_at, 0);
  if (rc < 0) {
    std::string detail = "GnuTLS refused the priority string: ";
    detail += gnutls_strerror(rc);
    // GnuTLS points error_at into text at the part it rejected, so the message quotes the string
    // from there on.
    if (error_at != nullptr) detail += std::string(" at '") + error_at + "'";
    return NorvaneQuicError::tls_config(std::move(detail));
  }
  return std::shared_ptr<const Priority>(std::make_shared<const Priority>(Private{}, PriorityHandle(raw)));
}

}  // namespace nq::tls
