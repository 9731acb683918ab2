// Who is never admitted: a valid key missing from the allow-list, a peer removed from it, a
// server whose key is not the pinned one; and no secret is written even when SSLKEYLOGFILE asks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "norvane_quic.h"

namespace {

using Clock = std::chrono::steady_clock;

// One runtime with one loopback endpoint and its own key. Unlike the load tests it has no polling
// thread: events wait in the runtime until the test thread takes them through wait or attempt.
struct Peer {
  NorvaneQuicRuntime* rt = nullptr;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t ep = 0;
  std::string addr;
  // allowed is either null or points to exactly one peer id, which is why the count passed on is 0
  // or 1.
  Peer(bool listen, uint32_t trust, const uint8_t* allowed) {
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not permit.
    EXPECT_EQ(norvane_quic_runtime_open(&rt), 0);
    norvane_quic_generate_seed(seed);
    norvane_quic_peer_id_from_seed(seed, id, nullptr);
    // Port 0 lets the system choose a free port. The chosen one is read back to build the address
    // that clients dial.
    uint16_t port = 0;
    EXPECT_EQ(norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, listen, trust, allowed, allowed ? 1 : 0, &ep,
                                         &port, nullptr),
              0);
    addr = "127.0.0.1:" + std::to_string(port);
  }
  // A Peer owns its runtime, so helpers take it by reference; destroying a copy would close the
  // same runtime again.
  ~Peer() { norvane_quic_runtime_close(rt); }
  // The first event of a kind within timeout_ms (optionally of one connection); false if none.
  bool wait(uint32_t kind, uint64_t conn, int timeout_ms, NorvaneQuicEvent* out = nullptr, std::string* text = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> buf(70000);
    while (Clock::now() < deadline) {
      NorvaneQuicEvent ev;
      uint32_t len = 0;
      // Polls in slices of 20 ms so that the deadline is checked again even when nothing arrives.
      // Any result other than 1 counts as no event.
      if (norvane_quic_next_event(rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1) continue;
      // A conn of 0 matches every connection. Events that do not match are taken from the queue
      // and dropped, so a later wait cannot find them: wait for events in the order they are
      // expected.
      if (ev.kind != kind || (conn && ev.connection_id != conn)) continue;
      if (out) *out = ev;
      if (text) text->assign(reinterpret_cast<char*>(buf.data()), len);
      return true;
    }
    return false;
  }
};

// Connects and returns the client's first event about the connection (Established or Closed).
uint32_t attempt(Peer& client, Peer& server, const uint8_t* pin, std::string* reason) {
  uint64_t conn = 0;
  EXPECT_EQ(norvane_quic_connection_open(client.rt, client.ep, server.addr.c_str(), nullptr, pin, &conn), 0);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::vector<uint8_t> buf(4096);
  while (Clock::now() < deadline) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    // Events of other connections, such as leftovers from an earlier attempt, are dropped here. If
    // nothing about this connection arrives in 15 seconds, the result is 0.
    if (norvane_quic_next_event(client.rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1 &&
        ev.connection_id == conn) {
      if (reason) reason->assign(reinterpret_cast<char*>(buf.data()), len);
      return ev.kind;
    }
  }
  return 0;
}

TEST(ReliabilitySecurity, AllowListNeverAdmitsAValidKeyThatIsNotOnIt) {
  // The stranger accepts any server key and pins the right one below, so a refusal can only come
  // from the server's list. friend_ must be built before the server, which takes its id.
  Peer stranger(false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
  Peer friend_(false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
  Peer server(true, NORVANE_QUIC_TRUST_ALLOW_LIST, friend_.id);
  const int rounds = 20;
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string reason;
    if (attempt(stranger, server, server.id, &reason) == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++refused;
  }
  EXPECT_EQ(refused, rounds);
  // The friend still gets in, and the stranger never showed up on the server.
  EXPECT_EQ(attempt(friend_, server, server.id, nullptr), NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  NorvaneQuicEvent ev{};
  // Accept events are read in order, so an admitted stranger would turn up first and fail the id
  // comparison. The second wait then checks that nobody else follows the friend.
  ASSERT_TRUE(server.wait(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 0, 5000, &ev));
  EXPECT_EQ(std::memcmp(ev.peer_id, friend_.id, 32), 0);
  EXPECT_FALSE(server.wait(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 0, 500));
  std::printf("allow-list: %d/%d attempts of an unlisted valid key refused, 0 admitted; listed peer admitted\n",
              refused, rounds);
}

TEST(ReliabilitySecurity, ClientAllowListAndPinRefuseAServerWithAnotherKey) {
  Peer server(true, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
  // A filler id that is not the server's. It serves first as the only entry on the client's
  // allow-list, then as the wrong pin.
  uint8_t other[32];
  std::memset(other, 0x42, sizeof other);
  Peer client(false, NORVANE_QUIC_TRUST_ALLOW_LIST, other);
  std::string reason;
  // No pin is given, so the client's allow-list alone decides.
  EXPECT_EQ(attempt(client, server, nullptr, &reason), NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  std::printf("client allow-list refused the server: %s\n", reason.c_str());
  Peer open_client(false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
  // This client trusts any key, so only the pin can refuse the server. The same client then
  // connects with the right pin, which shows that nothing else stood in the way.
  EXPECT_EQ(attempt(open_client, server, other, &reason), NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  std::printf("pin on another PeerId refused the server: %s\n", reason.c_str());
  EXPECT_EQ(attempt(open_client, server, server.id, nullptr), NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
}

TEST(ReliabilitySecurity, RemovedPeerCannotConnectAgainWhileItsOpenConnectionStays) {
  Peer client(false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
  Peer server(true, NORVANE_QUIC_TRUST_ALLOW_LIST, client.id);
  ASSERT_EQ(attempt(client, server, server.id, nullptr), NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  NorvaneQuicEvent accepted{};
  // Taking this event now serves two ends: its connection id is needed for the datagrams later,
  // and any accept event found after the removal must belong to a new connection.
  ASSERT_TRUE(server.wait(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 0, 5000, &accepted));
  ASSERT_EQ(norvane_quic_endpoint_set_peer_allowed(server.rt, server.ep, client.id, 0), 0);
  int refused = 0;
  const int rounds = 10;
  for (int i = 0; i < rounds; ++i)
    refused += attempt(client, server, server.id, nullptr) == NORVANE_QUIC_EVENT_CONNECTION_CLOSED;
  EXPECT_EQ(refused, rounds);
  EXPECT_FALSE(server.wait(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 0, 500));
  // The connection made before the removal still carries datagrams.
  const uint8_t ping[] = "still here";
  bool delivered = false;
  // A datagram may be lost, so up to 20 are sent with a wait of 250 ms after each, about 5 seconds
  // in all.
  for (int i = 0; i < 20 && !delivered; ++i) {
    norvane_quic_connection_send_datagram(server.rt, accepted.connection_id, ping, sizeof ping);
    delivered = client.wait(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, 0, 250);
  }
  EXPECT_TRUE(delivered);
  std::printf("removed peer: %d/%d new attempts refused; the earlier connection still works\n", refused, rounds);
}

TEST(ReliabilitySecurity, NoSecretIsWrittenWhenSslKeyLogFileIsSet) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/nq-keylog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/keys.log";
  // Set before either runtime is opened, so the variable is already visible during setup and the
  // handshake.
  ASSERT_EQ(setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);
  {
    // The inner scope closes both runtimes before the file is examined, so output written only at
    // shutdown would be noticed too.
    Peer server(true, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
    Peer client(false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
    ASSERT_EQ(attempt(client, server, server.id, nullptr), NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("SSLKEYLOGFILE");
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  // Both a missing file and an empty one pass. st starts zeroed, so the message prints 0 bytes if
  // stat failed.
  EXPECT_TRUE(!exists || st.st_size == 0) << path << " holds " << st.st_size << " bytes";
  std::printf("SSLKEYLOGFILE after a handshake: %s\n", exists ? "present" : "absent");
  // The file goes first because rmdir removes only an empty directory. If the file was never
  // created, unlink just fails and its result is ignored.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
