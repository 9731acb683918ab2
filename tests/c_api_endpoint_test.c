/* Endpoints seen from C: identifiers, bind addresses, ALPN, trust modes and allow-lists, binding
 * failures, closing (also with live connections), and endpoints that do not accept. */
#include "c_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* A UDP port on 127.0.0.1 that was free a moment ago (0 when none could be found). */
static uint16_t free_udp_port(void) {
  /* The zeroed address has port 0, so the kernel picks an unused port on bind and getsockname
     reads it back. The socket is closed before the number is returned, so nothing reserves the
     port and another process may take it before the caller binds. */
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 && getsockname(fd, (struct sockaddr*)&sa, &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

/* Tries a real bind to ::1 with a port chosen by the kernel. On a host without usable IPv6 either
   socket or bind fails, and the IPv6 part of test_bind_addresses is skipped rather than counted as
   a failure. */
static bool ipv6_loopback_usable(void) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

/* Sets a recognisable last-error text, so that a later check can see that a call left it alone. */
static void mark_last_error(NorvaneQuicRuntime* rt, const uint8_t* seed) {
  /* Trust mode 77 is refused with -2, and a -2 result is one that writes the last-error text.
     Later calls returning -1 or 0 must leave this exact text in place. The text is replaced by the
     next -2, so callers set it again after such a result. */
  uint64_t ep = 0;
  CHECK_INT(norvane_quic_endpoint_open(rt, NULL, seed, false, 77, NULL, 0, &ep, NULL, NULL), -2);
  CHECK_STR(H_LAST_ERROR(rt), "unknown trust_mode 77");
}

/* On a fresh runtime the first endpoint, connection and stream get 1, 2 and 3; the runtime of the
 * other side counts on its own; identifiers are never reused. */
static void test_identifiers_in_order(void) {
  /* Two runtimes keep the two counters apart. With a single runtime the second endpoint would get
     2 and the expected numbers below would no longer hold. */
  NorvaneQuicRuntime* srt = h_runtime();
  NorvaneQuicRuntime* crt = h_runtime();
  HLog slog, clog;
  h_log_init(&slog, srt);
  h_log_init(&clog, crt);
  HPeer server, client;
  REQUIRE(h_listener(srt, &server));
  REQUIRE(h_client(crt, &client));
  /* Endpoints, connections and streams draw from one counter per runtime, so the order of the
     calls decides the numbers: the endpoint takes 1, the connection 2 and the stream 3 on each
     side. */
  CHECK_U64(server.ep, 1);
  CHECK_U64(client.ep, 1);

  uint64_t conn = 0, accepted = 0;
  REQUIRE(h_connect_pair(&clog, &client, &slog, &server, &conn, &accepted));
  CHECK_U64(conn, 2);
  CHECK_U64(accepted, 2);

  uint64_t stream = 0;
  CHECK_INT(norvane_quic_stream_open(crt, conn, 1, &stream), 0);
  CHECK_U64(stream, 3);
  /* Opening a QUIC stream sends nothing by itself, so the peer learns of the stream only from its
     first data. Without this send the wait for the opened event on the server would time out. */
  CHECK_INT(norvane_quic_stream_send(crt, stream, (const uint8_t*)"hi", 2, 1), 0);
  const HEvent* opened = H_EXPECT(&slog, .kind = NORVANE_QUIC_EVENT_STREAM_OPENED, .connection_id = accepted);
  if (opened) CHECK_U64(opened->ev.stream_id, 3);

  /* Closed identifiers are not handed out again. */
  norvane_quic_endpoint_close(crt, client.ep);
  /* Waiting for the closed event makes sure that the endpoint is gone before the next one is
     opened. The new endpoint must then get 4, the next unused number, and not the released 1. */
  H_EXPECT(&clog, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep);
  HPeer again;
  h_identity(&again);
  CHECK_INT(h_open_endpoint(crt, &again, false, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0, NULL), 0);
  CHECK_U64(again.ep, 4);

  norvane_quic_runtime_close(crt);
  norvane_quic_runtime_close(srt);
  h_log_free(&clog);
  h_log_free(&slog);
}

/* One row of the bind address table. A failing row sets either message or prefix: message where
   the whole text is fixed, prefix where only the part quoting the address is checked. Rows that
   succeed leave both null. */
typedef struct BindCase {
  const char* text;      /* bind address as passed */
  int32_t status;        /* expected status */
  const char* message;   /* exact last-error text, or NULL */
  const char* prefix;    /* beginning of the last-error text, or NULL */
} BindCase;

static void test_bind_addresses(void) {
  static const BindCase cases[] = {
      {NULL, 0, NULL, NULL},
      {"", 0, NULL, NULL},
      {"   ", 0, NULL, NULL},
      {" \t\r\n ", 0, NULL, NULL},
      {"0.0.0.0:0", 0, NULL, NULL},
      {"127.0.0.1:0", 0, NULL, NULL},
      {"  127.0.0.1:0\n", 0, NULL, NULL},
      {"localhost:5000", -2, "invalid bind address 'localhost:5000': invalid socket address syntax", NULL},
      {"  localhost:5000\n", -2, "invalid bind address 'localhost:5000': invalid socket address syntax", NULL},
      {"127.0.0.1", -2, NULL, "invalid bind address '127.0.0.1': "},
      {"127.0.0.1:", -2, NULL, "invalid bind address '127.0.0.1:': "},
      {"127.0.0.1:65536", -2, NULL, "invalid bind address '127.0.0.1:65536': "},
      {"256.0.0.1:1", -2, NULL, "invalid bind address '256.0.0.1:1': "},
      {"::1:0", -2, NULL, "invalid bind address '::1:0': "},
      {"127.0.0.1 :0", -2, NULL, "invalid bind address '127.0.0.1 :0': "},
      {"\xff\xfe:1", -2, "invalid UTF-8 bind address", NULL},
  };
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer p;
  h_identity(&p);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const BindCase* c = &cases[i];
    /* These start values are neither 0 nor a plausible result. They tell an output that was set to
       0, as a -2 failure must do, from one that was never written. */
    uint64_t ep = 0xfeedu;
    uint16_t port = 0xbeef;
    /* The accept flag alternates with the index, so listening and outbound endpoints both go
       through address parsing. Inserting a row flips the flag for all rows after it. */
    int32_t rc = norvane_quic_endpoint_open(rt, c->text, p.seed, i % 2 == 0, NORVANE_QUIC_TRUST_ANY_ED25519, NULL,
                                            0, &ep, &port, NULL);
    if (rc != c->status) {
      fprintf(stderr, "bind case %zu (\"%s\"): status %d, expected %d (%s)\n", i, c->text ? c->text : "(null)",
              (int)rc, (int)c->status, H_LAST_ERROR(rt));
      ++h_failures;
    }
    /* The branch follows the expected status, not the returned one, so a case with a wrong status
       also has its outputs checked. The close needs its own test of rc, because after an
       unexpected failure ep names no endpoint. */
    if (c->status == 0) {
      CHECK(ep != 0 && ep != 0xfeedu);
      CHECK(port != 0 && port != 0xbeef);
      if (rc == 0) norvane_quic_endpoint_close(rt, ep);
    } else {
      CHECK_U64(ep, 0);
      CHECK_U64(port, 0);
      if (c->message) CHECK_STR(H_LAST_ERROR(rt), c->message);
      if (c->prefix) CHECK_PREFIX(H_LAST_ERROR(rt), c->prefix);
    }
  }

  /* A given port, written with surrounding white space, is bound as given. */
  uint16_t wanted = free_udp_port();
  if (wanted != 0) {
    char text[64];
    snprintf(text, sizeof text, "  127.0.0.1:%u\n", (unsigned)wanted);
    uint64_t ep = 0;
    uint16_t port = 0;
    CHECK_INT(norvane_quic_endpoint_open(rt, text, p.seed, true, 1, NULL, 0, &ep, &port, NULL), 0);
    CHECK_INT(port, wanted);
    /* Reachable on loopback at that port. */
    HPeer server = p, client;
    /* The copy keeps the identity whose seed opened this endpoint, so the client can verify the
       server's id. The endpoint was opened by a direct call and not through h_open_endpoint, so
       its number, port and address have to be filled in by hand. */
    server.ep = ep;
    server.port = port;
    snprintf(server.addr, sizeof server.addr, "127.0.0.1:%u", (unsigned)port);
    REQUIRE(h_client(rt, &client));
    uint64_t conn = 0, acc = 0;
    CHECK(h_connect_pair(&log, &client, &log, &server, &conn, &acc));
    norvane_quic_endpoint_close(rt, ep);
    norvane_quic_endpoint_close(rt, client.ep);
  }

  if (ipv6_loopback_usable()) {
    uint64_t ep = 0;
    uint16_t port = 0;
    CHECK_INT(norvane_quic_endpoint_open(rt, " [::1]:0 ", p.seed, true, 1, NULL, 0, &ep, &port, NULL), 0);
    CHECK(port != 0);
    HPeer server = p, client;
    server.ep = ep;
    server.port = port;
    snprintf(server.addr, sizeof server.addr, "[::1]:%u", (unsigned)port);
    h_identity(&client);
    uint64_t cep = 0;
    /* The client is bound to [::1] explicitly, because an IPv4 socket cannot send to an IPv6
       address. */
    CHECK_INT(norvane_quic_endpoint_open(rt, "[::1]:0", client.seed, false, 1, NULL, 0, &cep, &client.port, NULL),
              0);
    client.ep = cep;
    uint64_t conn = 0, acc = 0;
    CHECK(h_connect_pair(&log, &client, &log, &server, &conn, &acc));
    norvane_quic_endpoint_close(rt, ep);
    norvane_quic_endpoint_close(rt, cep);
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Two ALPN texts, one for each end, and whether a handshake between them should succeed. Null
   means that no text is passed, which selects the default name just as a blank text does. */
typedef struct AlpnPair {
  const char* server;
  const char* client;
  bool connects;
} AlpnPair;

static void test_alpn(void) {
  /* The TLS stack carries ALPN names of at most 31 bytes; longer ones (up to the 255 the
   * interface takes) are a configuration the endpoint cannot be built with. */
  char a31[32], a32[33], a255[256], a256[257], padded[64], bad_utf8[4] = {'a', (char)0xc3, 'b', 0};
  /* The lengths sit on both sides of two separate limits: 31 and 32 around that of the TLS stack,
     255 and 256 around that of the interface. In bad_utf8 the byte 0xc3 starts a two-byte
     sequence, but 'b' is not a valid continuation byte, so the text is malformed. */
  memset(a31, 'a', 31);
  a31[31] = 0;
  memset(a32, 'a', 32);
  a32[32] = 0;
  memset(a255, 'a', 255);
  a255[255] = 0;
  memset(a256, 'a', 256);
  a256[256] = 0;
  /* The result has 2 + 31 + 2 = 35 bytes. It is accepted only if the length is measured after
     trimming; counted as written it would exceed the limit of 31. */
  snprintf(padded, sizeof padded, "  %s\t\n", a31);

  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer p;
  h_identity(&p);

  /* The status shows which stage refused the name. Text that breaks the interface's own rules
     gives -2, while a name of 32 to 255 bytes passes those rules and fails with -1001 when the TLS
     configuration is built. At 256 bytes the interface limit is hit first, so the message speaks
     of 255 and not of 31. */
  struct {
    const char* alpn;
    int32_t status;
    const char* message;
  } opens[] = {
      {a31, 0, NULL},
      {padded, 0, NULL},
      {a32, -1001, "TLS configuration error: ALPN protocol of 32 bytes is longer than the TLS stack's limit of 31"},
      {a255, -1001, "TLS configuration error: ALPN protocol of 255 bytes is longer than the TLS stack's limit of 31"},
      {a256, -2, "ALPN exceeds maximum length of 255 UTF-8 bytes"},
      {bad_utf8, -2, "invalid UTF-8 ALPN"},
      {"", 0, NULL},
      {"   ", 0, NULL},
      {"x", 0, NULL},
  };
  for (size_t i = 0; i < sizeof opens / sizeof opens[0]; ++i) {
    uint64_t ep = 0xfeedu;
    int32_t rc = norvane_quic_endpoint_open(rt, "127.0.0.1:0", p.seed, true, 1, NULL, 0, &ep, NULL, opens[i].alpn);
    if (rc != opens[i].status) {
      fprintf(stderr, "ALPN case %zu: status %d, expected %d\n", i, (int)rc, (int)opens[i].status);
      ++h_failures;
    }
    if (opens[i].message) {
      CHECK_STR(H_LAST_ERROR(rt), opens[i].message);
      CHECK_U64(ep, 0);
    }
    if (rc == 0) norvane_quic_endpoint_close(rt, ep);
  }

  /* Which ALPN texts meet in a handshake: trimmed text, blank means the default, the longest name
   * works. */
  const AlpnPair pairs[] = {
      {NULL, NULL, true},
      {NULL, "   ", true},
      {"", NORVANE_QUIC_DEFAULT_ALPN, true},
      {" x ", "x", true},
      {a31, padded, true},
      {"a", "b", false},
      {NULL, "other-protocol", false},
  };
  HPeer server, good;
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
    /* Each round uses fresh identities and endpoints. The log is shared by all rounds, so the
       counts by peer id and endpoint id below would otherwise include events of earlier pairs. */
    h_identity(&server);
    HPeer client;
    h_identity(&client);
    if (h_open_endpoint(rt, &server, true, 1, NULL, 0, pairs[i].server) != 0 ||
        h_open_endpoint(rt, &client, false, 1, NULL, 0, pairs[i].client) != 0) {
      fprintf(stderr, "ALPN pair %zu: cannot open the endpoints\n", i);
      ++h_failures;
      continue;
    }
    if (pairs[i].connects) {
      uint64_t conn = 0, acc = 0;
      if (!h_connect_pair(&log, &client, &log, &server, &conn, &acc)) {
        fprintf(stderr, "ALPN pair %zu did not connect\n", i);
      }
    } else {
      uint64_t conn = 0;
      /* The call returns 0 although the handshake cannot succeed: it only starts the attempt, and
         the outcome arrives later as an event. The first event of this connection must therefore
         be the close, with no established event before it. */
      CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, server.id, &conn), 0);
      const HEvent* first = H_EXPECT(&log, .connection_id = conn);
      if (first) {
        CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
        CHECK_U64(first->ev.code, 1);
        CHECK_PREFIX(H_REASON(first), "QUIC connection error: ");
      }
      /* The listener keeps going and reports only the peer that speaks its protocol. */
      h_identity(&good);
      REQUIRE(h_open_endpoint(rt, &good, false, 1, NULL, 0, pairs[i].server) == 0);
      uint64_t c2 = 0, a2 = 0;
      CHECK(h_connect_pair(&log, &good, &log, &server, &c2, &a2));
      /* A missing event can only be checked after some time has passed. The pause lets a late
         accepted event reach the log before the counts are taken. The single accepted connection
         belongs to the good client. */
      h_settle(&log, 200);
      CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, .peer_id = client.id}), 0);
      CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, .endpoint_id = server.ep}),
                1);
      norvane_quic_endpoint_close(rt, good.ep);
    }
    norvane_quic_endpoint_close(rt, client.ep);
    norvane_quic_endpoint_close(rt, server.ep);
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Argument rules of endpoint_open: -1 writes nothing (not even the last error), -2 explains. */
static void test_open_arguments(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HPeer p;
  h_identity(&p);
  /* Room for two peer ids of 32 bytes each, matching the count of 2 in the cases that pass this
     list. */
  uint8_t two_ids[64];
  memset(two_ids, 0x11, sizeof two_ids);

  /* The count is checked in both trust modes: a negative count, or a null list with a positive
     count, gives -1 even in mode 1, where a valid list has no effect. The largest 32-bit value
     shows that the mode is printed as unsigned, not as -1. */
  struct {
    const uint8_t* seed;
    uint32_t trust_mode;
    const uint8_t* allowed;
    int32_t count;
    bool null_out_id;
    int32_t status;
    const char* message;
  } cases[] = {
      {p.seed, 2, NULL, 0, false, -2, "unknown trust_mode 2"},
      {p.seed, 4294967295u, NULL, 0, false, -2, "unknown trust_mode 4294967295"},
      {p.seed, 0, NULL, -1, false, -1, NULL},
      {p.seed, 1, NULL, -1, false, -1, NULL},
      {p.seed, 1, two_ids, -1, false, -1, NULL},
      {p.seed, 0, NULL, 2, false, -1, NULL},
      {p.seed, 1, NULL, 2, false, -1, NULL},
      {NULL, 0, NULL, 0, false, -1, NULL},
      {NULL, 1, NULL, 0, false, -1, NULL},
      {p.seed, 1, NULL, 0, true, -1, NULL},
      {p.seed, 0, two_ids, 2, false, 0, NULL},
      {p.seed, 1, two_ids, 2, false, 0, NULL}, /* trust mode 1 ignores the list */
      {p.seed, 0, NULL, 0, false, 0, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The text is set before each case because a -2 case replaces it. Without this the first -1
       row would find "unknown trust_mode 4294967295" left by the row before it. */
    mark_last_error(rt, p.seed);
    uint64_t ep = 0xfeedu;
    uint16_t port = 0xbeef;
    int32_t rc = norvane_quic_endpoint_open(rt, "127.0.0.1:0", cases[i].seed, true, cases[i].trust_mode,
                                            cases[i].allowed, cases[i].count, cases[i].null_out_id ? NULL : &ep,
                                            &port, NULL);
    if (rc != cases[i].status) {
      fprintf(stderr, "open case %zu: status %d, expected %d\n", i, (int)rc, (int)cases[i].status);
      ++h_failures;
    }
    /* The two kinds of failure treat the outputs differently. After -1 the start values must still
       be there, while after -2 both outputs must be 0. */
    if (cases[i].status == -1) {
      CHECK_STR(H_LAST_ERROR(rt), "unknown trust_mode 77");
      CHECK_U64(ep, 0xfeedu);
      CHECK_U64(port, 0xbeef);
    } else if (cases[i].status == -2) {
      CHECK_STR(H_LAST_ERROR(rt), cases[i].message);
      CHECK_U64(ep, 0);
      CHECK_U64(port, 0);
    } else {
      CHECK(ep != 0 && port != 0);
      CHECK_STR(H_LAST_ERROR(rt), "unknown trust_mode 77"); /* success does not clear it */
      if (rc == 0) norvane_quic_endpoint_close(rt, ep);
    }
  }
  /* out_port is optional. */
  uint64_t ep = 0;
  CHECK_INT(norvane_quic_endpoint_open(rt, NULL, p.seed, false, 1, NULL, 0, &ep, NULL, NULL), 0);
  CHECK(ep != 0);
  uint64_t ep2 = 0;
  CHECK_INT(norvane_quic_endpoint_open(NULL, NULL, p.seed, false, 1, NULL, 0, &ep2, NULL, NULL), -1);
  CHECK_U64(ep2, 0);
  norvane_quic_runtime_close(rt);
}

/* A port in use fails with -1001 and consumes no identifier. */
static void test_busy_port(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HPeer a, b;
  REQUIRE(h_listener(rt, &a));
  h_identity(&b);
  char text[64];
  snprintf(text, sizeof text, "127.0.0.1:%u", (unsigned)a.port);
  /* The same address is tried as an outbound and as a listening endpoint, since both bind a UDP
     socket and must fail while the listener holds the port. */
  for (int accept = 0; accept <= 1; ++accept) {
    uint64_t ep = 0xfeedu;
    uint16_t port = 0xbeef;
    CHECK_INT(norvane_quic_endpoint_open(rt, text, b.seed, accept != 0, 1, NULL, 0, &ep, &port, NULL), -1001);
    CHECK_PREFIX(H_LAST_ERROR(rt), "QUIC I/O or endpoint error: ");
    /* The prefix alone is not enough: some text describing the actual cause must follow it. That
       text is not compared, because it can differ between systems. */
    CHECK(strlen(H_LAST_ERROR(rt)) > strlen("QUIC I/O or endpoint error: "));
    CHECK_U64(ep, 0);
    CHECK_U64(port, 0);
  }
  uint64_t next = 0;
  CHECK_INT(norvane_quic_endpoint_open(rt, NULL, b.seed, false, 1, NULL, 0, &next, NULL, NULL), 0);
  /* The listener was the last to take a number. Had the two failed opens used one each, this
     endpoint would get a.ep + 3 instead. */
  CHECK_U64(next, a.ep + 1);
  norvane_quic_runtime_close(rt);
}

static void test_close_endpoint(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer a, barrier, other;
  REQUIRE(h_listener(rt, &a));
  REQUIRE(h_client(rt, &other));

  /* endpoint_close returns no status, so the effect of these calls shows only in the events. The
     unknown numbers, the null runtime and the second close of the same endpoint must add none. */
  norvane_quic_endpoint_close(rt, 0);
  norvane_quic_endpoint_close(rt, 999999);
  norvane_quic_endpoint_close(NULL, a.ep);
  norvane_quic_endpoint_close(rt, a.ep);
  norvane_quic_endpoint_close(rt, a.ep);
  /* The close queues its event before it returns; this later close is a barrier behind it. */
  REQUIRE(h_client(rt, &barrier));
  norvane_quic_endpoint_close(rt, barrier.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = barrier.ep);
  /* Events are delivered in the order they were queued, so once the barrier's event is in the log,
     whatever the earlier closes produced is there too. The counts are final without a pause: one
     close for a and one for the barrier, 2 in total. */
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = a.ep}), 1);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED}), 2);
  CHECK(h_index(&log, 0, (HMatch){.endpoint_id = a.ep}) <
        h_index(&log, 0, (HMatch){.endpoint_id = barrier.ep}));

  /* A closed endpoint is unknown to the calls that name it. */
  uint64_t conn = 0xfeedu;
  /* Here a -1 result does set the output to 0. This differs from endpoint_open, which leaves its
     outputs untouched on -1. */
  CHECK_INT(norvane_quic_connection_open(rt, a.ep, other.addr, NULL, NULL, &conn), -1);
  CHECK_U64(conn, 0);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, a.ep, other.id, 1), -1);

  /* Nothing answers at the old address any more. */
  uint64_t late = 0;
  HPeer gone = a;
  /* Starting the attempt succeeds because UDP gives no sign in advance that nobody listens. The
     test then closes the connection itself instead of waiting for the handshake to time out, and
     the close must be the first event reported for it. */
  CHECK_INT(norvane_quic_connection_open(rt, other.ep, gone.addr, NULL, gone.id, &late), 0);
  h_settle(&log, 300);
  norvane_quic_connection_close(rt, late, 3, "gave up");
  const HEvent* first = H_EXPECT(&log, .connection_id = late);
  if (first) CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED}), 0);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Closing an endpoint with live connections reports each of them closed, then the endpoint;
 * the peers see the application close "endpoint closed" with code 0. Both roles are tried. */
static void test_close_endpoint_with_connections(void) {
  for (int closing_side = 0; closing_side < 2; ++closing_side) {
    /* A new runtime and log for each round keep the total of closed events below limited to the
       connections of that round. */
    NorvaneQuicRuntime* rt = h_runtime();
    HLog log;
    h_log_init(&log, rt);
    HPeer server, c1, c2;
    REQUIRE(h_listener(rt, &server));
    /* For each connection, out holds its number on the dialling side and in its number on the
       accepting side. Both sides live in one runtime, so the two numbers differ and can be told
       apart in the single log. */
    uint64_t out[2] = {0, 0}, in[2] = {0, 0};
    HPeer* clients[2] = {&c1, &c2};
    if (closing_side == 0) {
      /* The server closes; each connection comes from its own client endpoint. */
      for (int i = 0; i < 2; ++i) {
        REQUIRE(h_client(rt, clients[i]));
        REQUIRE(h_connect_pair(&log, clients[i], &log, &server, &out[i], &in[i]));
      }
    } else {
      /* The client closes; both its connections go to the one server (and one more listener). */
      HPeer server2;
      REQUIRE(h_listener(rt, &server2));
      REQUIRE(h_client(rt, &c1));
      REQUIRE(h_connect_pair(&log, &c1, &log, &server, &out[0], &in[0]));
      REQUIRE(h_connect_pair(&log, &c1, &log, &server2, &out[1], &in[1]));
    }
    uint64_t closing_ep = closing_side == 0 ? server.ep : c1.ep;
    /* The closing endpoint owns the accepted connections in the first round and the dialled ones
       in the second. From here on local means its own end of each connection and remote the end of
       the peer. */
    uint64_t* local = closing_side == 0 ? in : out;
    uint64_t* remote = closing_side == 0 ? out : in;
    size_t mark = log.count;
    norvane_quic_endpoint_close(rt, closing_ep);

    const HEvent* ec = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = closing_ep);
    long ec_index = h_index(&log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED});
    /* The wait for the endpoint's event comes first. Its own connections must be reported before
       that event, so they are looked up in the log without waiting. The remote ends learn of the
       close over the network, so they are waited for. */
    for (int i = 0; i < 2; ++i) {
      long idx = h_index(&log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = local[i]});
      CHECK(idx >= 0);
      if (idx < 0) continue;
      const HEvent* cc = log.items[idx];
      CHECK(ec == NULL || idx < ec_index);
      CHECK_U64(cc->ev.code, 0);
      CHECK_STR(H_REASON(cc), "endpoint closed");
      CHECK_U64(cc->ev.endpoint_id, closing_ep);
      /* The exact peer is checked only in the round where the server closes. In the other round
         the second listener's identity is local to the block above, so the only check is that the
         peer id is not all zero. */
      const uint8_t* expected_peer = closing_side == 0 ? clients[i]->id : NULL;
      if (expected_peer) CHECK(memcmp(cc->ev.peer_id, expected_peer, 32) == 0);
      CHECK(!h_all_zero(cc->ev.peer_id, 32));

      const HEvent* rc = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = remote[i]);
      if (rc) {
        CHECK_U64(rc->ev.code, 0);
        CHECK_STR(H_REASON(rc), "endpoint closed");
      }
    }
    /* Two connections with two ends each give 4 events. A higher number would mean that an end was
       reported closed twice. */
    CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED}), 4);
    norvane_quic_runtime_close(rt);
    h_log_free(&log);
  }
}

/* Binds a plain UDP socket to 127.0.0.1:port; true when the port was free. */
static bool port_is_free(uint16_t port) {
  /* No address reuse option is set, so the bind fails while another socket still holds the port.
     The probe socket is closed again at once and leaves the port as it found it. A failure to
     create the socket also counts as not free. */
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

/* When EndpointClosed is seen, the endpoint's port is free, although its connections were just
 * closed (their closing periods end with the endpoint): a new endpoint binds it at once and is
 * reachable there. Both a listening and an outbound endpoint are tried. */
static void test_port_free_after_endpoint_closed(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  uint64_t out = 0, in = 0;
  REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));

  norvane_quic_endpoint_close(rt, server.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = server.ep);
  uint64_t again = 0;
  uint16_t port = 0;
  /* The endpoint is opened with the old address text and the old seed, so the server comes back
     with the same port and identity. Only its number changes, which is why server.ep is replaced
     before the client connects again. The client endpoint has stayed open and is used for both
     connections. */
  int32_t rc = norvane_quic_endpoint_open(rt, server.addr, server.seed, true, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0,
                                          &again, &port, NULL);
  if (rc != 0) fprintf(stderr, "re-binding %s: %s\n", server.addr, H_LAST_ERROR(rt));
  CHECK_INT(rc, 0);
  CHECK_U64(port, server.port);
  server.ep = again;
  uint64_t out2 = 0, in2 = 0;
  CHECK(rc == 0 && h_connect_pair(&log, &client, &log, &server, &out2, &in2));

  norvane_quic_endpoint_close(rt, client.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep);
  CHECK(port_is_free(client.port));
  long closed_at = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out2});
  /* A negative index means that no such event was found, and it would count as smaller than any
     real position. Testing for >= 0 first keeps a missing close from passing as one in the right
     order. */
  CHECK(closed_at >= 0 &&
        closed_at < h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep}));
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* An outbound-only endpoint never accepts. */
static void test_outbound_only(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer only, caller;
  REQUIRE(h_client(rt, &only));
  REQUIRE(h_client(rt, &caller));
  uint64_t conn = 0;
  CHECK_INT(norvane_quic_connection_open(rt, caller.ep, only.addr, NULL, NULL, &conn), 0);
  /* Half a second gives the endpoint time to answer if it were going to. Closing by hand then ends
     the pending attempt without waiting for its timeout. */
  h_settle(&log, 500);
  norvane_quic_connection_close(rt, conn, 4, "nobody home");
  const HEvent* first = H_EXPECT(&log, .connection_id = conn);
  if (first) CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED}), 0);
  /* The events of the attempt carry the caller's endpoint number, so an event naming the other
     endpoint would mean that it reacted to the incoming packets. */
  CHECK_INT(h_count(&log, (HMatch){.endpoint_id = only.ep}), 0);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

static void test_set_peer_allowed_rules(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HPeer any, list, x;
  h_identity(&x);
  REQUIRE(h_listener(rt, &any));
  h_identity(&list);
  REQUIRE(h_open_endpoint(rt, &list, true, NORVANE_QUIC_TRUST_ALLOW_LIST, NULL, 0, NULL) == 0);

  /* On an endpoint that trusts any key there is no list to edit, so adding and removing are both
     refused with -2 and an explanation. That changes the last-error text, and it is set again
     below before the -1 cases. */
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, any.ep, x.id, 1), -2);
  CHECK_STR(H_LAST_ERROR(rt), "endpoint trust policy is not an allowlist");
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, any.ep, x.id, 0), -2);

  mark_last_error(rt, x.seed);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, 0, x.id, 1), -1);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, NULL, 1), -1);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, 999999, x.id, 1), -1);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(NULL, list.ep, x.id, 1), -1);
  CHECK_STR(H_LAST_ERROR(rt), "unknown trust_mode 77");

  /* Adding a peer that is already listed and removing one that is not are both accepted, so
     callers need not track what the list holds. */
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, x.id, 1), 0);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, x.id, 1), 0);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, x.id, 0), 0);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, x.id, 0), 0);
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, list.ep, x.id, -5), 0); /* any nonzero adds */
  norvane_quic_runtime_close(rt);
}

/* Expects the outbound attempt conn to be refused: first and only event ConnectionClosed code 1. */
static void expect_refused(HLog* log, uint64_t conn) {
  /* The open call has already returned 0, so a refusal shows only here. It has the same form as a
     failed ALPN negotiation: a close with code 1 as the first event, never preceded by an
     established event. */
  const HEvent* first = H_EXPECT(log, .connection_id = conn);
  if (!first) return;
  CHECK_INT(first->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED);
  CHECK_U64(first->ev.code, 1);
  CHECK_PREFIX(H_REASON(first), "QUIC connection error: ");
}

/* An allow-list decides in both directions and can be edited at run time; a pinned peer
 * overrides the endpoint's own list. */
static void test_allow_list_handshakes(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);

  /* Inbound: an empty list refuses until the peer is added. */
  HPeer server, client;
  h_identity(&server);
  REQUIRE(h_open_endpoint(rt, &server, true, NORVANE_QUIC_TRUST_ALLOW_LIST, NULL, 0, NULL) == 0);
  REQUIRE(h_client(rt, &client));
  uint64_t conn = 0;
  /* The client pins the server's id, which settles its own side of the trust decision. The refusal
     can then come only from the empty list of the server. */
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, server.id, &conn), 0);
  expect_refused(&log, conn);
  /* A refused handshake stays invisible to the listening host: no event names its endpoint, not
     even a close. */
  CHECK_INT(h_count(&log, (HMatch){.endpoint_id = server.ep}), 0);

  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, server.ep, client.id, 1), 0);
  uint64_t out = 0, in = 0;
  CHECK(h_connect_pair(&log, &client, &log, &server, &out, &in));

  /* Removing the peer keeps the established connection and refuses the next one. */
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, server.ep, client.id, 0), 0);
  uint64_t again = 0;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, server.addr, NULL, server.id, &again), 0);
  expect_refused(&log, again);
  /* The refused attempt is complete by now, so this datagram shows that the older connection
     survived both the removal and the refusal. Receiving it first makes the following count of
     closes meaningful. */
  CHECK_INT(norvane_quic_connection_send_datagram(rt, out, (const uint8_t*)"still", 5), 0);
  const HEvent* dg = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, .connection_id = in);
  if (dg) CHECK(h_payload_is(dg, "still"));
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = in}), 0);

  /* Outbound: a client with an empty list refuses the server unless it pins it or lists it. */
  HPeer anyserver, picky;
  REQUIRE(h_listener(rt, &anyserver));
  h_identity(&picky);
  REQUIRE(h_open_endpoint(rt, &picky, false, NORVANE_QUIC_TRUST_ALLOW_LIST, NULL, 0, NULL) == 0);
  uint64_t c1 = 0;
  /* Without a pinned id the endpoint's own list decides. The same call is repeated for c2 after
     the server has been added, so the list is the only thing that can account for the different
     outcome. */
  CHECK_INT(norvane_quic_connection_open(rt, picky.ep, anyserver.addr, NULL, NULL, &c1), 0);
  expect_refused(&log, c1);
  uint64_t pinned = 0, pinned_in = 0;
  CHECK(h_connect_pair(&log, &picky, &log, &anyserver, &pinned, &pinned_in)); /* pins the server */
  CHECK_INT(norvane_quic_endpoint_set_peer_allowed(rt, picky.ep, anyserver.id, 1), 0);
  uint64_t c2 = 0;
  CHECK_INT(norvane_quic_connection_open(rt, picky.ep, anyserver.addr, NULL, NULL, &c2), 0);
  const HEvent* est = H_EXPECT(&log, .connection_id = c2);
  if (est) {
    CHECK_INT(est->ev.kind, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED);
    CHECK(memcmp(est->ev.peer_id, anyserver.id, 32) == 0);
  }

  /* A list given at open admits exactly its members. */
  HPeer listed, member, stranger;
  /* The identities are made before the endpoints are opened, because the list passed to the
     listener needs the member's id. The member is placed second, so it is admitted only if the
     list is read past its first 32 bytes. */
  h_identity(&member);
  h_identity(&stranger);
  h_identity(&listed);
  uint8_t ids[64];
  memcpy(ids, stranger.seed, 32); /* a value that is not the stranger's PeerId */
  memcpy(ids + 32, member.id, 32);
  REQUIRE(h_open_endpoint(rt, &listed, true, NORVANE_QUIC_TRUST_ALLOW_LIST, ids, 2, NULL) == 0);
  memset(ids, 0, sizeof ids); /* the list was read during the call */
  REQUIRE(h_open_endpoint(rt, &member, false, 1, NULL, 0, NULL) == 0);
  REQUIRE(h_open_endpoint(rt, &stranger, false, 1, NULL, 0, NULL) == 0);
  uint64_t m_out = 0, m_in = 0, s_out = 0;
  CHECK(h_connect_pair(&log, &member, &log, &listed, &m_out, &m_in));
  CHECK_INT(norvane_quic_connection_open(rt, stranger.ep, listed.addr, NULL, listed.id, &s_out), 0);
  expect_refused(&log, s_out);
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, .peer_id = stranger.id}), 0);

  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Each test creates and closes its own runtimes, so identifiers start at 1 again in each of them
   and no test depends on endpoints left by another. */
int main(void) {
  test_identifiers_in_order();
  test_bind_addresses();
  test_alpn();
  test_open_arguments();
  test_busy_port();
  test_close_endpoint();
  test_close_endpoint_with_connections();
  test_port_free_after_endpoint_closed();
  test_outbound_only();
  test_set_peer_allowed_rules();
  test_allow_list_handshakes();
  return h_finish();
}
