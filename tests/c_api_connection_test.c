/* Connections seen from C: the open call's argument rules, what the handshake reports on both
 * sides, pinned peers, close codes and reasons on both hosts, closes that race the handshake,
 * and many peers at once. */
#include "c_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

/* A UDP socket on loopback that never answers: handshakes towards it stay pending. */
static int silent_socket(char* addr, size_t cap) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || getsockname(fd, (struct sockaddr*)&sa, &len) != 0) {
    close(fd);
    return -1;
  }
  snprintf(addr, cap, "127.0.0.1:%u", (unsigned)ntohs(sa.sin_port));
  return fd;
}

static void test_handshake_reports(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  uint64_t conn = 0;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, NULL, &conn), 0);
  const HEvent* est = H_EXPECT(&log, .connection_id = conn);
  const HEvent* acc = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED);
  REQUIRE(est && acc);
  CHECK_INT(est->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
  CHECK_U64(est->ev.endpoint_id, client.ep);
  CHECK_INT(est->ev.payload_len, 44);
  CHECK(memcmp(est->payload, server.spki, 44) == 0);
  CHECK(memcmp(est->ev.peer_id, server.id, 32) == 0);

  CHECK_U64(acc->ev.endpoint_id, server.ep);
  CHECK(acc->ev.connection_id != conn);
  CHECK(acc->ev.connection_id > server.ep && acc->ev.connection_id > client.ep);
  CHECK_INT(acc->ev.payload_len, 44);
  CHECK(memcmp(acc->payload, client.spki, 44) == 0);
  CHECK(memcmp(acc->ev.peer_id, client.id, 32) == 0);

  /* A second connection on the same endpoint gets a larger identifier. */
  uint64_t second = 0, second_in = 0;
  CHECK(h_connect_pair(&log, &client, &log, &server, &second, &second_in));
  CHECK(second > conn);
  CHECK(second_in != acc->ev.connection_id);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED}), 2);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

static void test_open_arguments(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));

  /* Remote addresses and server names that still reach the peer. */
  char spaced[64];
  snprintf(spaced, sizeof spaced, "  %s \n", server.addr);
  struct {
    const char* remote;
    const char* server_name;
  } good[] = {
      {spaced, NULL},
      {server.addr, "   "},
      {server.addr, ""},
      {server.addr, " peer.example "},
  };
  for (size_t i = 0; i < sizeof good / sizeof good[0]; ++i) {
    uint64_t conn = 0;
    CHECK_INT(norvane_quic_connection_open(rt, client.ep, good[i].remote, good[i].server_name, server.id, &conn), 0);
    const HEvent* first = H_EXPECT(&log, .connection_id = conn);
    if (first && first->ev.kind != NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
      fprintf(stderr, "open case %zu: first event kind %u, reason \"%s\"\n", i, (unsigned)first->ev.kind,
              H_REASON(first));
      ++h_failures;
    }
  }

  /* Refusals: -2 with a message for unparsable addresses, -1 and no message otherwise. */
  uint64_t conn = 0xfeedu;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, "localhost:9000", NULL, NULL, &conn), -2);
  CHECK_STR(H_LAST_ERROR(rt), "invalid remote address 'localhost:9000': invalid socket address syntax");
  CHECK_U64(conn, 0);
  conn = 0xfeedu;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, "\t localhost:9000 \n", NULL, NULL, &conn), -2);
  CHECK_STR(H_LAST_ERROR(rt), "invalid remote address 'localhost:9000': invalid socket address syntax");
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, "127.0.0.1", NULL, NULL, &conn), -2);
  CHECK_PREFIX(H_LAST_ERROR(rt), "invalid remote address '127.0.0.1': ");
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, "", NULL, NULL, &conn), -2);
  CHECK_PREFIX(H_LAST_ERROR(rt), "invalid remote address '': ");

  char before[512];
  snprintf(before, sizeof before, "%s", H_LAST_ERROR(rt));
  conn = 0xfeedu;
  CHECK_INT(norvane_quic_connection_open(rt, 0, server.addr, NULL, NULL, &conn), -1);
  CHECK_U64(conn, 0xfeedu);
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, NULL, NULL), -1);
  CHECK_INT(norvane_quic_connection_open(NULL, client.ep, server.addr, NULL, NULL, &conn), -1);
  CHECK_U64(conn, 0xfeedu);
  CHECK_INT(norvane_quic_connection_open(rt, 999999, server.addr, NULL, NULL, &conn), -1);
  CHECK_U64(conn, 0);
  conn = 0xfeedu;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, NULL, NULL, NULL, &conn), -1);
  CHECK_U64(conn, 0);
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, "\xff\xfe", NULL, NULL, &conn), -2);
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, "\xc3(", NULL, &conn), -2);
  CHECK_STR(H_LAST_ERROR(rt), before);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* A pinned PeerId that the answering peer does not have fails the attempt, whatever the
 * endpoint's own policy; the listener reports nothing. */
static void test_pinned_wrong_peer(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client, someone;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  h_identity(&someone);
  uint64_t conn = 0;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, someone.id, &conn), 0);
  const HEvent* first = H_EXPECT(&log, .connection_id = conn);
  REQUIRE(first);
  CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  CHECK_U64(first->ev.code, 1);
  CHECK_U64(first->ev.endpoint_id, client.ep);
  CHECK_PREFIX(H_REASON(first), "QUIC connection error: ");
  CHECK_STR(H_LAST_ERROR(rt), H_REASON(first));
  CHECK(h_all_zero(first->ev.peer_id, 32));
  /* The identifier is gone. */
  int32_t max = 7;
  CHECK_INT(norvane_quic_connection_max_datagram_size(rt, conn, &max), -1);
  uint64_t s = 7;
  CHECK_INT(norvane_quic_stream_open(rt, conn, 1, &s), -1);

  /* The same client, pinning the right peer, gets through; the listener saw only that one. */
  uint64_t ok = 0, ok_in = 0;
  CHECK(h_connect_pair(&log, &client, &log, &server, &ok, &ok_in));
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED}), 1);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

typedef struct CloseCase {
  uint64_t code;
  const char* reason;    /* as passed */
  uint64_t seen_code;    /* in both hosts' events */
  const char* seen;      /* reason in both hosts' events */
  bool server_closes;
} CloseCase;

static void test_close_codes_and_reasons(void) {
  static const char bad_utf8[] = {'o', 'k', (char)0xff, 0};
  const CloseCase cases[] = {
      {42, "bye", 42, "bye", false},
      {42, "bye", 42, "bye", true},
      {7, "done", 7, "done", true},
      {UINT64_MAX, "max", NORVANE_QUIC_MAX_CLOSE_CODE, "max", false},
      {UINT64_MAX, "max", NORVANE_QUIC_MAX_CLOSE_CODE, "max", true},
      {NORVANE_QUIC_MAX_CLOSE_CODE + 1, "over", NORVANE_QUIC_MAX_CLOSE_CODE, "over", false},
      {NORVANE_QUIC_MAX_CLOSE_CODE, "edge", NORVANE_QUIC_MAX_CLOSE_CODE, "edge", false},
      {5, NULL, 5, "closed", false},
      {6, bad_utf8, 6, "closed", true},
      {0, "", 0, "", false},
      {0, "", 0, "", true},
      {9, "  spaced reason\n", 9, "  spaced reason\n", false},
      {11, "gr\xc3\xbc\xc3\x9f", 11, "gr\xc3\xbc\xc3\x9f", false},
  };
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const CloseCase* c = &cases[i];
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
    uint64_t closer = c->server_closes ? in : out, other = c->server_closes ? out : in;
    const uint8_t* closer_peer = c->server_closes ? client.id : server.id;
    const uint8_t* other_peer = c->server_closes ? server.id : client.id;
    size_t mark = log.count;
    norvane_quic_connection_close(rt, closer, c->code, c->reason);
    norvane_quic_connection_close(rt, closer, 1234, "second");
    /* The closing host's event is queued before the call returns. */
    while (h_poll(&log, 0) == 1) {
    }
    HMatch closed_here = {.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = closer};
    bool found = h_index(&log, mark, closed_here) >= 0;
    if (!found) {
      fprintf(stderr, "close case %zu: ConnectionClosed was not queued by the close call\n", i);
      ++h_failures;
    }
    const HEvent* mine = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = closer);
    const HEvent* theirs = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = other);
    if (mine) {
      CHECK_U64(mine->ev.code, c->seen_code);
      if (!h_payload_is(mine, c->seen)) {
        fprintf(stderr, "close case %zu: closing side reason \"%s\", expected \"%s\"\n", i, H_REASON(mine), c->seen);
        ++h_failures;
      }
      CHECK(memcmp(mine->ev.peer_id, closer_peer, 32) == 0);
    }
    if (theirs) {
      CHECK_U64(theirs->ev.code, c->seen_code);
      if (!h_payload_is(theirs, c->seen)) {
        fprintf(stderr, "close case %zu: peer's reason \"%s\", expected \"%s\"\n", i, H_REASON(theirs), c->seen);
        ++h_failures;
      }
      CHECK(memcmp(theirs->ev.peer_id, other_peer, 32) == 0);
    }
    /* Once closed, the identifier is unknown to every call. */
    CHECK_INT(norvane_quic_connection_send_datagram(rt, closer, (const uint8_t*)"x", 1), -1);
    int32_t max = 5;
    CHECK_INT(norvane_quic_connection_max_datagram_size(rt, closer, &max), -1);
    CHECK_INT(max, 0);
    uint64_t s = 5;
    CHECK_INT(norvane_quic_stream_open(rt, closer, 1, &s), -1);
    CHECK_U64(s, 0);
  }
  /* Exactly one ConnectionClosed per connection, even with the second close calls and the end
   * of the endpoints. */
  norvane_quic_endpoint_close(rt, client.ep);
  norvane_quic_endpoint_close(rt, server.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = server.ep);
  size_t n = sizeof cases / sizeof cases[0];
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED}), 2 * n);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* A close reason longer than the wire allows still reaches the peer promptly with its code: cut
 * to NORVANE_QUIC_MAX_CLOSE_REASON_LEN bytes at a character boundary. The closing host's own
 * event keeps the whole reason. */
static void test_long_close_reasons(void) {
  typedef struct {
    size_t length;   /* reason bytes given */
    size_t two_byte; /* index where a two-byte character starts, or SIZE_MAX for none */
    size_t seen;     /* bytes the peer receives */
    bool server_closes;
  } LongCase;
  const size_t limit = NORVANE_QUIC_MAX_CLOSE_REASON_LEN;
  const LongCase cases[] = {
      {limit, SIZE_MAX, limit, false},
      {limit + 1, SIZE_MAX, limit, false},
      {limit + 1, limit - 1, limit - 1, true}, /* the character straddles the cut */
      {1500, SIZE_MAX, limit, true},
      {60000, SIZE_MAX, limit, false},
  };
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const LongCase* c = &cases[i];
    char* reason = (char*)malloc(c->length + 1);
    REQUIRE(reason != NULL);
    for (size_t k = 0; k < c->length; ++k) reason[k] = (char)('a' + k % 26);
    if (c->two_byte != SIZE_MAX) {
      reason[c->two_byte] = (char)0xc3;
      reason[c->two_byte + 1] = (char)0xbc;
    }
    reason[c->length] = 0;
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
    uint64_t closer = c->server_closes ? in : out, other = c->server_closes ? out : in;
    norvane_quic_connection_close(rt, closer, 77, reason);
    const HEvent* mine = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = closer);
    const HEvent* theirs = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = other);
    if (mine) {
      CHECK_U64(mine->ev.code, 77);
      CHECK_U64(mine->ev.payload_len, c->length);
    }
    if (theirs) {
      CHECK_U64(theirs->ev.code, 77);
      if (theirs->ev.payload_len != c->seen || memcmp(theirs->payload, reason, c->seen) != 0) {
        fprintf(stderr, "long close case %zu: the peer got %u reason bytes, expected the first %zu\n", i,
                (unsigned)theirs->ev.payload_len, c->seen);
        ++h_failures;
      }
    }
    free(reason);
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* One peer holds at most CONNECTIONS_PER_PEER connections on an endpoint: one more is turned away
 * after its handshake with code 0 and a reason, the listening host hears nothing of it, and a
 * place freed by a close can be taken again. Other peers are not affected. */
static void test_connections_per_peer(void) {
  enum { CONNECTIONS_PER_PEER = 32 };
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client, other;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  REQUIRE(h_client(rt, &other));
  uint64_t conns[CONNECTIONS_PER_PEER + 1];
  for (int i = 0; i <= CONNECTIONS_PER_PEER; ++i) {
    conns[i] = 0;
    CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, server.id, &conns[i]), 0);
  }
  HMatch accepted = {.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, .endpoint_id = server.ep};
  HMatch refused = {.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .endpoint_id = client.ep};
  /* 33 handshakes at once take a while on a loaded machine. */
  const HEvent* turned_away = h_wait_from(&log, 0, refused, 1, 30000);
  REQUIRE(turned_away != NULL);
  CHECK_U64(turned_away->ev.code, 0);
  CHECK(h_payload_is(turned_away, "too many connections from this peer"));
  CHECK(h_wait_nth(&log, accepted, CONNECTIONS_PER_PEER, 30000) != NULL);
  h_settle(&log, 200);
  CHECK_INT(h_count(&log, accepted), CONNECTIONS_PER_PEER);
  CHECK_INT(h_count(&log, refused), 1);

  /* Another peer still gets in. */
  uint64_t out = 0, in = 0;
  CHECK(h_connect_pair(&log, &other, &log, &server, &out, &in));

  /* A closed connection frees its place. */
  uint64_t victim = 0;
  for (int i = 0; i <= CONNECTIONS_PER_PEER && victim == 0; ++i)
    if (conns[i] != turned_away->ev.connection_id) victim = conns[i];
  size_t mark = log.count;
  norvane_quic_connection_close(rt, victim, 5, "make room");
  CHECK(h_wait_from(&log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .endpoint_id = server.ep}, 1,
                    H_TIMEOUT_MS) != NULL);
  CHECK(h_connect_pair(&log, &client, &log, &server, &out, &in));
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Closing right after open: one ConnectionClosed with the caller's code and reason, never an
 * established report, whatever the handshake's progress. The close comes at once, after a short
 * pause of varying length, or from another thread. A pause or a hand-off may last longer than a
 * handshake on a loaded machine, so there an established report is allowed, but only before the
 * single ConnectionClosed. */
typedef struct Closer {
  NorvaneQuicRuntime* rt;
  uint64_t conn;
  sem_t handed;  /* conn holds a connection to close, or 0 to stop */
  sem_t taken;
} Closer;

/* Blocks between rounds instead of spinning: a spinning thread would take the CPU the handshakes
 * and the timing of the other cases depend on. */
static void* closer_main(void* arg) {
  Closer* c = (Closer*)arg;
  for (;;) {
    sem_wait(&c->handed);
    uint64_t id = c->conn;
    sem_post(&c->taken);
    if (id == 0) return NULL;
    norvane_quic_connection_close(c->rt, id, 33, "abort");
  }
}

static void test_close_right_after_open(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  Closer closer;
  closer.rt = rt;
  closer.conn = 0;
  sem_init(&closer.handed, 0, 0);
  sem_init(&closer.taken, 0, 0);
  pthread_t thread;
  REQUIRE(pthread_create(&thread, NULL, closer_main, &closer) == 0);

  enum { ROUNDS = 120 };
  uint64_t ids[ROUNDS];
  for (int i = 0; i < ROUNDS; ++i) {
    ids[i] = 0;
    CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, server.id, &ids[i]), 0);
    switch (i % 3) {
      case 0:
        norvane_quic_connection_close(rt, ids[i], 33, "abort");
        break;
      case 1:
        h_pause_us((i % 10) * 30);
        norvane_quic_connection_close(rt, ids[i], 33, "abort");
        break;
      default:
        closer.conn = ids[i];
        sem_post(&closer.handed);
        sem_wait(&closer.taken);
        break;
    }
    /* Keep the listener's side short-lived too. */
    while (h_poll(&log, 0) == 1) {
      const HEvent* last = log.items[log.count - 1];
      if (last->ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) {
        norvane_quic_connection_close(rt, last->ev.connection_id, 0, "server done");
      }
    }
  }
  closer.conn = 0;
  sem_post(&closer.handed);
  pthread_join(thread, NULL);
  sem_destroy(&closer.handed);
  sem_destroy(&closer.taken);

  for (int i = 0; i < ROUNDS; ++i) {
    const HEvent* closed = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = ids[i]);
    if (closed && (closed->ev.code != 33 || !h_payload_is(closed, "abort"))) {
      fprintf(stderr, "round %d: closed with code %llu reason \"%s\"\n", i, (unsigned long long)closed->ev.code,
              H_REASON(closed));
      ++h_failures;
    }
  }
  /* The endpoint close is a barrier: any second report would be queued before its event. */
  norvane_quic_endpoint_close(rt, client.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep);
  for (int i = 0; i < ROUNDS; ++i) {
    HMatch of_round = {.connection_id = ids[i]};
    size_t established = h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED,
                                                .connection_id = ids[i]});
    if (i % 3 == 0) {
      if (established != 0) fprintf(stderr, "round %d (case %d): established\n", i, i % 3);
      CHECK_INT(established, 0);
      CHECK_INT(h_count(&log, of_round), 1);
    } else {
      CHECK_INT(h_count(&log, of_round), 1 + established);
      if (established == 1) {
        CHECK_INT(log.items[h_index(&log, 0, of_round)]->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
      }
    }
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* An endpoint closed while its connection's handshake runs (or cannot even start) reports the
 * connection closed with "endpoint closed", then itself. */
static void test_endpoint_close_during_handshake(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server;
  REQUIRE(h_listener(rt, &server));
  char silent_addr[32];
  int silent = silent_socket(silent_addr, sizeof silent_addr);
  REQUIRE(silent >= 0);
  for (int i = 0; i < 60; ++i) {
    HPeer client;
    REQUIRE(h_client(rt, &client));
    uint64_t conn = 0;
    const char* target = i % 2 == 0 ? server.addr : silent_addr;
    CHECK_INT(norvane_quic_connection_open(rt, client.ep, target, NULL, server.id, &conn), 0);
    if (i % 4 >= 2) h_pause_us((i % 7) * 150);
    norvane_quic_endpoint_close(rt, client.ep);
    /* Both reports are queued by the close call itself. */
    while (h_poll(&log, 0) == 1) {
    }
    long cc = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = conn});
    long ec = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep});
    if (cc < 0 || ec < 0 || cc > ec) {
      fprintf(stderr, "round %d: ConnectionClosed at %ld, EndpointClosed at %ld\n", i, cc, ec);
      ++h_failures;
      continue;
    }
    const HEvent* closed = log.items[cc];
    /* Either the handshake had not finished (endpoint closed) or it had, and then it was
     * reported established first. */
    long first = h_index(&log, 0, (HMatch){.connection_id = conn});
    if (first == cc) {
      CHECK_U64(closed->ev.code, 0);
      CHECK(h_payload_is(closed, "endpoint closed"));
    } else {
      CHECK_INT(log.items[first]->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
      CHECK_U64(closed->ev.code, 0);
      CHECK(h_payload_is(closed, "endpoint closed"));
    }
    CHECK_INT(h_count(&log, (HMatch){.connection_id = conn}), first == cc ? 1 : 2);
  }
  close(silent);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* One listener, a hundred client endpoints connecting at once: all accepted, distinct ids. */
static void test_many_peers(void) {
  enum { PEERS = 100 };
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server;
  REQUIRE(h_listener(rt, &server));
  static HPeer clients[PEERS];
  uint64_t conns[PEERS];
  for (int i = 0; i < PEERS; ++i) {
    REQUIRE(h_client(rt, &clients[i]));
  }
  for (int i = 0; i < PEERS; ++i) {
    conns[i] = 0;
    CHECK_INT(norvane_quic_connection_open(rt, clients[i].ep, server.addr, NULL, server.id, &conns[i]), 0);
  }
  const HEvent* last = h_wait_nth(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED}, PEERS, 30000);
  CHECK(last != NULL);
  for (int i = 0; i < PEERS; ++i) {
    const HEvent* first = H_EXPECT(&log, .connection_id = conns[i]);
    if (first) CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
    CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, .peer_id = clients[i].id}), 1);
  }
  /* Accepted identifiers are distinct and distinct from every client-side identifier. */
  uint64_t seen[PEERS];
  size_t n = 0;
  for (size_t i = 0; i < log.count; ++i) {
    const NorvaneQuicEvent* e = &log.items[i]->ev;
    if (e->kind != NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) continue;
    for (size_t j = 0; j < n; ++j) CHECK(seen[j] != e->connection_id);
    for (int j = 0; j < PEERS; ++j) CHECK(conns[j] != e->connection_id && clients[j].ep != e->connection_id);
    if (n < PEERS) seen[n++] = e->connection_id;
  }
  CHECK_INT(n, PEERS);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED}), 0);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}


/* Polling with a buffer that is too small leaves the event in place and names the length. The
 * endpoint close queues its events within the call, so the front of the queue is known (the
 * peer lives in a runtime of its own, so its reports cannot come in between). */
static void test_polling_real_events(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  NorvaneQuicRuntime* srt = h_runtime();
  HLog log, slog;
  h_log_init(&log, rt);
  h_log_init(&slog, srt);
  HPeer server, client;
  REQUIRE(h_listener(srt, &server));
  REQUIRE(h_client(rt, &client));
  uint64_t out = 0, in = 0;
  REQUIRE(h_connect_pair(&log, &client, &slog, &server, &out, &in));
  h_settle(&log, 200);
  norvane_quic_endpoint_close(rt, client.ep);

  NorvaneQuicEvent ev;
  memset(&ev, 0x5a, sizeof ev);
  uint8_t small[4];
  uint32_t len = 0;
  CHECK_INT(norvane_quic_next_event(rt, 0, &ev, small, sizeof small, &len), NORVANE_QUIC_BUFFER_TOO_SMALL);
  CHECK_INT(len, 15);
  CHECK_INT(ev.kind, 0x5a5a5a5au); /* untouched */
  len = 0;
  CHECK_INT(norvane_quic_next_event(rt, 0, &ev, NULL, 0, &len), NORVANE_QUIC_BUFFER_TOO_SMALL);
  CHECK_INT(len, 15);
  uint8_t buf[15];
  CHECK_INT(norvane_quic_next_event(rt, 0, &ev, buf, sizeof buf, &len), NORVANE_QUIC_EVENT_DELIVERED);
  CHECK_INT(ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  CHECK_U64(ev.connection_id, out);
  CHECK_INT(ev.payload_len, 15);
  CHECK(memcmp(buf, "endpoint closed", 15) == 0);
  /* An event without payload passes a zero-capacity poll. */
  CHECK_INT(norvane_quic_next_event(rt, 0, &ev, NULL, 0, &len), NORVANE_QUIC_EVENT_DELIVERED);
  CHECK_INT(ev.kind, NORVANE_QUIC_EVENT_ENDPOINT_CLOSED);
  CHECK_U64(ev.endpoint_id, client.ep);
  CHECK_INT(len, 0);
  norvane_quic_runtime_close(rt);
  norvane_quic_runtime_close(srt);
  h_log_free(&log);
  h_log_free(&slog);
}

/* A peer whose runtime closes ends its connections with the application close of its endpoint's
 * close: the other host sees code 0 and "endpoint closed". */
static void test_peer_runtime_close(void) {
  for (int closing_server = 0; closing_server <= 1; ++closing_server) {
    NorvaneQuicRuntime* srt = h_runtime();
    NorvaneQuicRuntime* crt = h_runtime();
    HLog slog, clog;
    h_log_init(&slog, srt);
    h_log_init(&clog, crt);
    HPeer server, client;
    REQUIRE(h_listener(srt, &server));
    REQUIRE(h_client(crt, &client));
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&clog, &client, &slog, &server, &out, &in));
    HLog* survivor = closing_server ? &clog : &slog;
    uint64_t conn = closing_server ? out : in;
    norvane_quic_runtime_close(closing_server ? srt : crt);
    const HEvent* cc = H_EXPECT(survivor, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = conn);
    if (cc) {
      CHECK_U64(cc->ev.code, 0);
      CHECK_STR(H_REASON(cc), "endpoint closed");
    }
    norvane_quic_runtime_close(closing_server ? crt : srt);
    h_log_free(&slog);
    h_log_free(&clog);
  }
}

int main(void) {
  test_handshake_reports();
  test_polling_real_events();
  test_peer_runtime_close();
  test_open_arguments();
  test_pinned_wrong_peer();
  test_close_codes_and_reasons();
  test_long_close_reasons();
  test_close_right_after_open();
  test_endpoint_close_during_handshake();
  test_many_peers();
  test_connections_per_peer();
  return h_finish();
}
