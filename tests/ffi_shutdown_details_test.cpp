// How the transport's account of a closed connection becomes the code and reason the host sees.
#include <gtest/gtest.h>

#include "ffi/connection_shutdown.hpp"

namespace nq {
namespace {

using transport::ConnectionError;
using Kind = ConnectionError::Kind;

// The defaults let a case name only the parts its kind uses: error(Kind::Reset) has code 0 and no
// texts. The reason is copied byte by byte, so it may hold bytes that are not UTF-8.
ConnectionError error(Kind kind, std::uint64_t code = 0, std::string reason = {}, std::string description = {}) {
  ConnectionError e;
  e.kind = kind;
  e.code = code;
  e.reason.assign(reason.begin(), reason.end());
  e.description = std::move(description);
  return e;
}

// An application close keeps its code and reason, even an empty reason. A transport close keeps
// its code and the peer's reason; without a reason the text is made from the code, so 0x128 gives
// Code::crypto(28), the low byte in hex, and 0x4a1b gives Code(4a1b). The remaining kinds report
// code 1 with a fixed text or, for TransportError, the error's description.
TEST(ShutdownDetails, MapsEveryWayAConnectionEnds) {
  struct Case {
    ConnectionError error;
    std::uint64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {error(Kind::ApplicationClosed, 7, "done"), 7, "done"},
      {error(Kind::ApplicationClosed, 7), 7, ""},
      {error(Kind::ApplicationClosed, 3, "bad \xff utf8"), 3, "bad \xEF\xBF\xBD utf8"},
      {error(Kind::ConnectionClosed, 0x0a), 0x0a, "connection closed (PROTOCOL_VIOLATION)"},
      {error(Kind::ConnectionClosed, 0x00), 0x00, "connection closed (NO_ERROR)"},
      {error(Kind::ConnectionClosed, 0x10), 0x10, "connection closed (NO_VIABLE_PATH)"},
      {error(Kind::ConnectionClosed, 0x128), 0x128, "connection closed (Code::crypto(28))"},
      {error(Kind::ConnectionClosed, 0x178), 0x178, "connection closed (Code::crypto(78))"},
      {error(Kind::ConnectionClosed, 0x4a1b), 0x4a1b, "connection closed (Code(4a1b))"},
      {error(Kind::ConnectionClosed, 0x02, "go away"), 0x02, "go away"},
      {error(Kind::VersionMismatch), 1, "peer doesn't implement any supported version"},
      {error(Kind::TransportError, 0, {}, "frame encoding error"), 1, "frame encoding error"},
      {error(Kind::Reset), 1, "reset by peer"},
      {error(Kind::TimedOut), 1, "timed out"},
      {error(Kind::LocallyClosed), 1, "closed"},
      {error(Kind::CidsExhausted), 1, "CIDs exhausted"},
  };
  for (const auto& c : cases) {
    const auto details = shutdown_details_from_transport_error(c.error);
    EXPECT_EQ(details.code, c.code) << c.reason;
    EXPECT_EQ(details.reason, c.reason);
  }
}

// The bytes go in as an application close's reason, which is decoded on its way to the host. In e2
// 82 x the sequence lacks its third byte: the two bytes become one U+FFFD and the x after them
// survives.
TEST(ShutdownDetails, LossyDecodingReplacesEachBrokenSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xe2\x82x", "\xEF\xBF\xBDx"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: each byte replaced
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    const auto details = shutdown_details_from_transport_error(error(Kind::ApplicationClosed, 0, c.bytes));
    EXPECT_EQ(details.reason, c.text);
  }
}

}  // namespace
}  // namespace nq
