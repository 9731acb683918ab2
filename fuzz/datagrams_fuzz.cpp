// Random or mutated UDP datagrams sent to a listening endpoint; every so often a real handshake
// must still succeed, and no datagram of the fuzzer may ever be admitted as a connection.
// With NQ_FUZZ_CAPTURE_DIR set, the target instead writes real client Initial packets of the
// library into that directory (the seed corpus) and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

// Sets up a listening and a connecting endpoint of the library in one process and throws raw UDP
// datagrams at the listener. Initialization opens both sides, then the two sockets, and completes
// one handshake before the first input, so a broken setup aborts at once. Each input is cut into
// datagrams and sent, then the listener's event queue is emptied and checked. The endpoints and
// counters are globals that live across inputs, so an input meets whatever state earlier ones left
// in the listener.
constexpr std::string_view kSeparator = "NQDG";  // splits one input into several datagrams
constexpr int kMaxDatagrams = 8;
constexpr unsigned kCheckEvery = 2000;  // inputs between two real handshakes
constexpr int kHandshakeDeadlineMs = 5000;

struct Side {
  NorvaneQuicRuntime* rt = nullptr;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t ep = 0;
  uint16_t port = 0;
};

Side g_server, g_client;
int g_sockets[2] = {-1, -1};
sockaddr_in g_target{};
unsigned g_inputs = 0, g_checks = 0;
double g_worst_handshake_ms = 0;

void open_side(Side& s, bool listen) {
  if (norvane_quic_runtime_open(&s.rt) != 0) std::abort();
  norvane_quic_generate_seed(s.seed);
  norvane_quic_peer_id_from_seed(s.seed, s.id, nullptr);
  // Port 0 lets the system choose, and s.port receives the result. Both sides accept any Ed25519
  // key, so no allow-list holds back a forged peer; the id comparison in drain_server has to catch
  // it.
  if (norvane_quic_endpoint_open(s.rt, "127.0.0.1:0", s.seed, listen, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0,
                                 &s.ep, &s.port, nullptr) != 0)
    std::abort();
}

int udp_socket() {
  // Non-blocking, so a full send buffer cannot stall the fuzzing loop in sendto.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
  return fd;
}

// Events of the listener: only the real handshakes may be admitted.
void drain_server() {
  NorvaneQuicEvent ev;
  uint8_t buf[4096];
  uint32_t len = 0;
  while (norvane_quic_next_event(g_server.rt, 0, &ev, buf, sizeof buf, &len) == 1) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED)
      NQF_REQUIRE(std::memcmp(ev.peer_id, g_client.id, sizeof ev.peer_id) == 0, "a forged peer was admitted");
  }
}

void real_handshake() {
  const auto start = std::chrono::steady_clock::now();
  const std::string addr = "127.0.0.1:" + std::to_string(g_server.port);
  uint64_t conn = 0;
  NQF_REQUIRE(norvane_quic_connection_open(g_client.rt, g_client.ep, addr.c_str(), nullptr, g_server.id, &conn) == 0,
              nqfuzz::last_error(g_client.rt));
  NorvaneQuicEvent ev;
  uint8_t buf[4096];
  uint32_t len = 0;
  for (;;) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    NQF_REQUIRE(ms < kHandshakeDeadlineMs, "no handshake within the deadline");
    // The listener's events are taken while the client waits, so its admission of this client is
    // checked here too.
    drain_server();
    // Timeouts and events of other connections, such as an earlier one closing, go back to the
    // deadline check. The first event of this connection must report it established.
    if (norvane_quic_next_event(g_client.rt, 20, &ev, buf, sizeof buf, &len) != 1 || ev.connection_id != conn)
      continue;
    NQF_REQUIRE(ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED,
                "handshake failed: " + std::string(reinterpret_cast<char*>(buf), len));
    if (ms > g_worst_handshake_ms) g_worst_handshake_ms = ms;
    break;
  }
  norvane_quic_connection_close(g_client.rt, conn, 0, nullptr);
  ++g_checks;
}

// Writes the first datagrams a library client sends (its Initial packets) as seed files.
void capture(const char* dir) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &alen) != 0)
    std::abort();
  // Nothing here answers the client, so recv gives up after one second and a silent attempt cannot
  // hang the capture.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  int written = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t conn = 0;
    norvane_quic_connection_open(g_client.rt, g_client.ep, addr.c_str(), nullptr, nullptr, &conn);
    uint8_t packet[65536];
    const ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n > 0) {
      std::ofstream(std::string(dir) + "/initial-" + std::to_string(attempt), std::ios::binary)
          .write(reinterpret_cast<char*>(packet), n);
      ++written;
    }
    norvane_quic_connection_close(g_client.rt, conn, 0, nullptr);
  }
  std::printf("captured %d client Initial packets into %s\n", written, dir);
  close(fd);
}

void report() {
  std::printf("datagram fuzzing: %u inputs, %u real handshakes succeeded, slowest %.1f ms\n", g_inputs, g_checks,
              g_worst_handshake_ms);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  open_side(g_server, true);
  open_side(g_client, false);
  // Comes after open_side because capture connects through g_client. _Exit skips atexit handlers
  // and static destructors.
  if (const char* dir = std::getenv("NQ_FUZZ_CAPTURE_DIR")) {
    capture(dir);
    std::_Exit(0);
  }
  g_sockets[0] = udp_socket();
  g_sockets[1] = udp_socket();
  g_target.sin_family = AF_INET;
  g_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_target.sin_port = htons(g_server.port);
  // This handshake counts as well: after 4000 inputs the report shows three, one from here and one
  // for each 2000 inputs.
  real_handshake();
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // "abNQDGcd" sends "ab" from the first socket and "cd" from the second, so the listener sees two
  // source ports. A leading separator yields an empty datagram, a trailing one adds nothing, and
  // whatever follows the eighth piece is ignored.
  for (int i = 0; i < kMaxDatagrams && !rest.empty(); ++i) {
    const auto cut = rest.find(kSeparator);
    const auto piece = rest.substr(0, cut);
    sendto(g_sockets[i & 1], piece.data(), piece.size(), 0, reinterpret_cast<const sockaddr*>(&g_target),
           sizeof g_target);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + kSeparator.size());
  }
  drain_server();
  if (++g_inputs % kCheckEvery == 0) real_handshake();
  return 0;
}
