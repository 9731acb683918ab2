// Address and ALPN texts, first through the internal parsers, then through endpoint_open and
// connection_open on a runtime: the status and message must be one of those documented.
#include <asio/ip/address.hpp>

#include "ffi/text_args.hpp"
#include "fuzz_support.hpp"

namespace {

// Endpoints are opened on one runtime, connections on another: a connection attempt that fails in
// the background records its error as the last error, which would hide the message of a later call.
NorvaneQuicRuntime* g_rt = nullptr;
NorvaneQuicRuntime* g_conn_rt = nullptr;
uint64_t g_outbound = 0;
uint8_t g_seed[NORVANE_QUIC_SEED_LEN];

void drain(NorvaneQuicRuntime* rt) {
  NorvaneQuicEvent ev;
  uint8_t buf[2048];
  uint32_t len = 0;
  while (norvane_quic_next_event(rt, 0, &ev, buf, sizeof buf, &len) == 1) {
  }
}

// Waits for a connection's end, so that no attempt of this input writes errors during the next.
void await_closed(uint64_t conn) {
  NorvaneQuicEvent ev;
  uint8_t buf[2048];
  uint32_t len = 0;
  for (int i = 0; i < 500; ++i) {
    if (norvane_quic_next_event(g_conn_rt, 10, &ev, buf, sizeof buf, &len) == 1 && ev.connection_id == conn &&
        ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED)
      return;
  }
  nqfuzz::broken(__FILE__, __LINE__, "a closed connection was not reported within 5 s");
}

// The internal parsers hold their own rules: trimming is idempotent and yields a sub-view.
std::optional<asio::ip::udp::endpoint> check_parsers(std::string_view text, bool& valid, std::string_view& trimmed) {
  valid = nq::is_valid_utf8(text);
  if (!valid) return std::nullopt;
  trimmed = nq::trim_white_space(text);
  NQF_REQUIRE(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
              "trimmed text outside the original");
  NQF_REQUIRE(nq::trim_white_space(trimmed) == trimmed, "trimming twice changes the text");
  NQF_REQUIRE(nq::is_valid_utf8(trimmed), "trimming cut a character");
  auto parsed = nq::parse_socket_address(trimmed);
  if (parsed) {
    // What parses must print back to something that parses to the same address. The scope is
    // written as a number: printing would name the interface, which the parser rightly refuses.
    std::string printed;
    if (parsed->address().is_v6()) {
      auto v6 = parsed->address().to_v6();
      const auto scope = v6.scope_id();
      v6.scope_id(0);
      printed = "[" + v6.to_string() + (scope ? "%" + std::to_string(scope) : "") + "]";
    } else {
      printed = parsed->address().to_string();
    }
    const auto again = nq::parse_socket_address(printed + ":" + std::to_string(parsed->port()));
    NQF_REQUIRE(again && again->address() == parsed->address() && again->port() == parsed->port(),
                "parsed address does not round-trip: " + std::string(trimmed));
  }
  return parsed;
}

void check_endpoint_open(const std::string& bind, const std::string& alpn, bool bind_ok,
                         std::string_view bind_trimmed, bool bind_valid) {
  uint64_t ep = 0;
  uint16_t port = 0;
  const int32_t rc = norvane_quic_endpoint_open(g_rt, bind.c_str(), g_seed, false, NORVANE_QUIC_TRUST_ANY_ED25519,
                                                nullptr, 0, &ep, &port, alpn.c_str());
  const std::string msg = rc < 0 ? nqfuzz::last_error(g_rt) : std::string();
  switch (rc) {
    case 0:
      NQF_REQUIRE(ep != 0, "endpoint id 0");
      NQF_REQUIRE(bind_valid && (bind_ok || bind_trimmed.empty()), "unparsable bind address accepted: " + bind);
      norvane_quic_endpoint_close(g_rt, ep);
      break;
    case -2:
      if (!bind_valid) {
        NQF_REQUIRE(msg == "invalid UTF-8 bind address", msg);
      } else if (!bind_ok && !bind_trimmed.empty()) {
        NQF_REQUIRE(msg == "invalid bind address '" + std::string(bind_trimmed) + "': invalid socket address syntax",
                    msg);
      } else {
        NQF_REQUIRE(msg == "invalid UTF-8 ALPN" || msg == "ALPN exceeds maximum length of 255 UTF-8 bytes" ||
                        nqfuzz::starts_with(msg, "TLS configuration error: "),
                    msg);
      }
      break;
    case -1001:
      // Binding failed, or the configuration could not be built (an ALPN longer than the TLS
      // stack carries).
      NQF_REQUIRE(bind_ok || bind_trimmed.empty(), "binding failure for an address that does not parse");
      NQF_REQUIRE(nqfuzz::starts_with(msg, "QUIC I/O or endpoint error: ") ||
                      nqfuzz::starts_with(msg, "TLS configuration error: "),
                  msg);
      break;
    case -1002:
      NQF_REQUIRE(bind_ok || bind_trimmed.empty(), "binding failure for an address that does not parse");
      NQF_REQUIRE(nqfuzz::starts_with(msg, "QUIC I/O or endpoint error: "), msg);
      break;
    default:
      nqfuzz::broken(__FILE__, __LINE__, "endpoint_open returned " + std::to_string(rc));
  }
}

void check_connection_open(const std::string& remote, const std::string& server_name, bool remote_ok,
                           std::string_view remote_trimmed, bool remote_valid,
                           const std::optional<asio::ip::udp::endpoint>& parsed) {
  // Off the isolated namespace, connections go to loopback only.
  if (parsed && !nqfuzz::isolated_network() && !parsed->address().is_loopback()) return;
  uint64_t conn = 0;
  const int32_t rc =
      norvane_quic_connection_open(g_conn_rt, g_outbound, remote.c_str(), server_name.c_str(), nullptr, &conn);
  switch (rc) {
    case 0:
      NQF_REQUIRE(conn != 0 && remote_ok, "accepted remote address: " + remote);
      norvane_quic_connection_close(g_conn_rt, conn, 0, nullptr);
      await_closed(conn);
      break;
    case -2:
      if (remote_valid && !remote_ok) {
        const std::string msg = nqfuzz::last_error(g_conn_rt);
        NQF_REQUIRE(msg == "invalid remote address '" + std::string(remote_trimmed) +
                               "': invalid socket address syntax",
                    msg);
      }
      NQF_REQUIRE(!remote_ok || !nq::is_valid_utf8(server_name), "refused a good address: " + remote);
      break;
    default:
      nqfuzz::broken(__FILE__, __LINE__, "connection_open returned " + std::to_string(rc));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (norvane_quic_runtime_open(&g_rt) != 0 || norvane_quic_runtime_open(&g_conn_rt) != 0) std::abort();
  norvane_quic_generate_seed(g_seed);
  if (norvane_quic_endpoint_open(g_conn_rt, "127.0.0.1:0", g_seed, false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0,
                                 &g_outbound, nullptr, nullptr) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nqfuzz::Reader in(data, size);
  const uint8_t mode = in.byte();
  const std::string first = in.text(512);
  const std::string second = in.text(512);

  bool valid1 = false, valid2 = false;
  std::string_view trimmed1, trimmed2;
  const auto parsed1 = check_parsers(first, valid1, trimmed1);
  const auto parsed2 = check_parsers(second, valid2, trimmed2);

  // The C interface: the first text as bind address (with the second as ALPN), or as remote
  // address (with the second as server name).
  if (mode & 1) check_endpoint_open(first, second, parsed1.has_value(), trimmed1, valid1);
  if (mode & 2) check_connection_open(first, second, parsed1.has_value(), trimmed1, valid1, parsed1);
  drain(g_rt);
  drain(g_conn_rt);
  return 0;
}
