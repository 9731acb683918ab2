/* Datagrams seen from C: the size limit, payloads at and past it, empty datagrams, argument
 * rules, connections that are not (or no longer) established, sending from several threads, and
 * the bound on queued data events when the host stops polling. */
#include "c_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

static int32_t max_size(NorvaneQuicRuntime* rt, uint64_t conn) {
  int32_t m = -7;
  int32_t rc = norvane_quic_connection_max_datagram_size(rt, conn, &m);
  CHECK_INT(rc, 0);
  return rc == 0 ? m : -1;
}

static void fill(uint8_t* buf, size_t n, unsigned salt) {
  for (size_t i = 0; i < n; ++i) buf[i] = (uint8_t)(i * 31u + salt);
}

/* The limit, a payload exactly at it, and one byte more, in both directions. */
static void test_size_limit(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  for (int dir = 0; dir < 2; ++dir) {
    uint64_t from = dir == 0 ? p.out : p.in, to = dir == 0 ? p.in : p.out;
    int32_t m = max_size(p.rt, from);
    CHECK(m >= 1000 && m < 65536);
    if (m < 1) continue;
    uint8_t* buf = (uint8_t*)malloc((size_t)m + 1);
    fill(buf, (size_t)m + 1, (unsigned)dir);

    /* The limit may grow while the path is probed; a refusal names the sizes it compared. */
    bool refused = false;
    for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
      int32_t rc = norvane_quic_connection_send_datagram(p.rt, from, buf, m + 1);
      if (rc == -2) {
        char expected[200];
        snprintf(expected, sizeof expected,
                 "RFC 9221 datagram payload (%d bytes) exceeds max_datagram_size (%d bytes)", (int)(m + 1), (int)m);
        CHECK_STR(H_LAST_ERROR(p.rt), expected);
        refused = true;
      } else {
        CHECK_INT(rc, 0);
        int32_t grown = max_size(p.rt, from);
        if (grown <= m) {
          fprintf(stderr, "a datagram of %d bytes was accepted with a limit of %d\n", (int)(m + 1), (int)grown);
          ++h_failures;
          break;
        }
        m = grown;
        buf = (uint8_t*)realloc(buf, (size_t)m + 1);
        fill(buf, (size_t)m + 1, (unsigned)dir);
      }
    }
    CHECK(refused);

    size_t mark = p.log.count;
    CHECK_INT(norvane_quic_connection_send_datagram(p.rt, from, buf, m), 0);
    /* Datagrams of sizes accepted while the limit grew may arrive first. */
    const HEvent* got = NULL;
    for (size_t k = 1; !got; ++k) {
      const HEvent* e = h_wait_from(&p.log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED,
                                                           .connection_id = to}, k, H_TIMEOUT_MS);
      if (!e) break;
      if (e->ev.payload_len == (uint32_t)m) got = e;
    }
    CHECK(got != NULL);
    if (got) {
      CHECK(memcmp(got->payload, buf, (size_t)m) == 0);
      CHECK_U64(got->ev.endpoint_id, dir == 0 ? p.server.ep : p.client.ep);
    }
    free(buf);
  }
  h_pair_close(&p);
}

static void test_empty_and_small(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, NULL, 0), 0);
  const HEvent* got = H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, .connection_id = p.in);
  if (got) CHECK_INT(got->ev.payload_len, 0);
  uint8_t one = 0x5a;
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.in, &one, 0), 0);
  got = H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, .connection_id = p.out);
  if (got) CHECK_INT(got->ev.payload_len, 0);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, &one, 1), 0);
  got = h_wait_nth(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, .connection_id = p.in}, 2,
                   H_TIMEOUT_MS);
  CHECK(got && got->ev.payload_len == 1 && got->payload[0] == 0x5a);
  h_pair_close(&p);
}

static void test_argument_rules(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  /* Set a last-error text that -1 results must leave alone: no limit reaches 70000 bytes. */
  enum { TOO_BIG = 70000 };
  uint8_t* big = (uint8_t*)calloc(TOO_BIG, 1);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, big, TOO_BIG), -2);
  char before[512];
  snprintf(before, sizeof before, "%s", H_LAST_ERROR(p.rt));
  CHECK_PREFIX(before, "RFC 9221 datagram payload (70000 bytes) exceeds max_datagram_size (");

  uint8_t data[4] = {1, 2, 3, 4};
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, data, -1), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, NULL, 4), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, 0, data, 4), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, 999999, data, 4), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.client.ep, data, 4), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(NULL, p.out, data, 4), -1);
  int32_t out = 77;
  CHECK_INT(norvane_quic_connection_max_datagram_size(p.rt, p.out, NULL), -1);
  CHECK_INT(norvane_quic_connection_max_datagram_size(p.rt, 0, &out), -1);
  CHECK_INT(out, 77);
  CHECK_INT(norvane_quic_connection_max_datagram_size(p.rt, 999999, &out), -1);
  CHECK_INT(out, 0);
  out = 77;
  CHECK_INT(norvane_quic_connection_max_datagram_size(NULL, p.out, &out), -1);
  CHECK_INT(out, 77);
  CHECK_STR(H_LAST_ERROR(p.rt), before);
  free(big);
  h_pair_close(&p);
}

/* Before the handshake completes and after the connection is reported closed: -1. */
static void test_not_established(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer client;
  REQUIRE(h_client(rt, &client));
  /* A peer that never answers keeps the handshake pending. */
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  REQUIRE(fd >= 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  REQUIRE(bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 && getsockname(fd, (struct sockaddr*)&sa, &len) == 0);
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%u", (unsigned)ntohs(sa.sin_port));
  uint64_t conn = 0;
  CHECK_INT(norvane_quic_connection_open(rt, client.ep, addr, NULL, NULL, &conn), 0);
  uint8_t byte = 1;
  int32_t m = 9;
  for (int i = 0; i < 20; ++i) {
    CHECK_INT(norvane_quic_connection_send_datagram(rt, conn, &byte, 1), -1);
    CHECK_INT(norvane_quic_connection_max_datagram_size(rt, conn, &m), -1);
    CHECK_INT(m, 0);
    h_poll(&log, 10);
  }
  norvane_quic_connection_close(rt, conn, 0, NULL);
  CHECK_INT(norvane_quic_connection_send_datagram(rt, conn, &byte, 1), -1);
  close(fd);

  /* After the close of an established connection, on both sides once reported. */
  HPeer server;
  REQUIRE(h_listener(rt, &server));
  uint64_t out = 0, in = 0;
  REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
  norvane_quic_connection_close(rt, out, 3, "over");
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = in);
  CHECK_INT(norvane_quic_connection_send_datagram(rt, out, &byte, 1), -1);
  CHECK_INT(norvane_quic_connection_send_datagram(rt, in, &byte, 1), -1);
  m = 9;
  CHECK_INT(norvane_quic_connection_max_datagram_size(rt, in, &m), -1);
  CHECK_INT(m, 0);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* Several host threads send on one connection at once; every call succeeds, every delivered
 * datagram is one that was sent, none twice. */
typedef struct Sender {
  NorvaneQuicRuntime* rt;
  uint64_t conn;
  uint32_t thread;
  int failures;
} Sender;

enum { SEND_THREADS = 4, PER_THREAD = 150 };

static void* sender_main(void* arg) {
  Sender* s = (Sender*)arg;
  for (uint32_t i = 0; i < PER_THREAD; ++i) {
    uint8_t msg[8];
    uint32_t tag = s->thread * 100000u + i;
    memcpy(msg, &tag, 4);
    memcpy(msg + 4, &tag, 4);
    if (norvane_quic_connection_send_datagram(s->rt, s->conn, msg, sizeof msg) != 0) ++s->failures;
    if (i % 10 == 9) h_pause_us(500);
  }
  return NULL;
}

static void test_concurrent_senders(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  pthread_t threads[SEND_THREADS];
  Sender senders[SEND_THREADS];
  for (uint32_t t = 0; t < SEND_THREADS; ++t) {
    senders[t] = (Sender){p.rt, p.out, t, 0};
    REQUIRE(pthread_create(&threads[t], NULL, sender_main, &senders[t]) == 0);
  }
  for (uint32_t t = 0; t < SEND_THREADS; ++t) {
    pthread_join(threads[t], NULL);
    CHECK_INT(senders[t].failures, 0);
  }
  h_settle(&p.log, 300);
  static bool seen[SEND_THREADS][PER_THREAD];
  size_t got = 0;
  for (size_t i = 0; i < p.log.count; ++i) {
    const HEvent* e = p.log.items[i];
    if (e->ev.kind != NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED) continue;
    CHECK_U64(e->ev.connection_id, p.in);
    CHECK_INT(e->ev.payload_len, 8);
    if (e->ev.payload_len != 8) continue;
    uint32_t a, b;
    memcpy(&a, e->payload, 4);
    memcpy(&b, e->payload + 4, 4);
    CHECK(a == b && a / 100000u < SEND_THREADS && a % 100000u < PER_THREAD);
    if (!(a == b && a / 100000u < SEND_THREADS && a % 100000u < PER_THREAD)) continue;
    CHECK(!seen[a / 100000u][a % 100000u]);
    seen[a / 100000u][a % 100000u] = true;
    ++got;
  }
  /* Loopback does not lose datagrams at this pace. */
  CHECK(got >= (SEND_THREADS * PER_THREAD) * 9 / 10);
  h_pair_close(&p);
}

/* The host of the receiving runtime stops polling while the peer sends 5000 datagrams (paced,
 * so the network does not drop them) and then a stream of 1 MiB. The queue holds at most 4096
 * data events, and one connection at most its share of 1024; the rest waits (datagrams beyond
 * the transport's receive buffer are dropped, the oldest first), and the stream loses nothing: it
 * arrives byte-exact and the datagrams in order. Lifecycle events still get into the queue
 * meanwhile. */
enum { DATAGRAMS = 5000, STREAM_BYTES = 1 << 20, WRITE_SIZE = 1 << 14, CONNECTION_SHARE = 1024 };

static void test_back_pressure(void) {
  NorvaneQuicRuntime* rrt = h_runtime(); /* receiving host, not polled for a while */
  NorvaneQuicRuntime* srt = h_runtime(); /* sending host */
  HLog rlog, slog;
  h_log_init(&rlog, rrt);
  h_log_init(&slog, srt);
  HPeer receiver, spare, sender;
  REQUIRE(h_listener(rrt, &receiver));
  REQUIRE(h_client(rrt, &spare));
  REQUIRE(h_client(srt, &sender));
  uint64_t out = 0, in = 0;
  REQUIRE(h_connect_pair(&slog, &sender, &rlog, &receiver, &out, &in));
  size_t mark = rlog.count;

  /* From here on the receiving host polls nothing. */
  for (uint32_t i = 0; i < DATAGRAMS; ++i) {
    uint8_t msg[32];
    memset(msg, (int)(i & 0xff), sizeof msg);
    memcpy(msg, &i, 4);
    int32_t rc = norvane_quic_connection_send_datagram(srt, out, msg, sizeof msg);
    if (rc != 0) {
      fprintf(stderr, "datagram %u: status %d (%s)\n", (unsigned)i, (int)rc, H_LAST_ERROR(srt));
      ++h_failures;
      break;
    }
    if (i % 4 == 3) h_pause_us(250);
  }
  uint64_t stream = 0;
  CHECK_INT(norvane_quic_stream_open(srt, out, 0, &stream), 0);
  uint8_t* data = (uint8_t*)malloc(STREAM_BYTES);
  for (size_t i = 0; i < STREAM_BYTES; ++i) data[i] = (uint8_t)((i * 7u) ^ (i >> 9));
  double deadline = h_now_ms() + 20000;
  for (size_t off = 0; off < STREAM_BYTES && h_now_ms() < deadline;) {
    int32_t rc = norvane_quic_stream_send(srt, stream, data + off, WRITE_SIZE, off + WRITE_SIZE == STREAM_BYTES);
    if (rc == NORVANE_QUIC_ERR_QUEUE_FULL) {
      h_poll(&slog, 5);
      continue;
    }
    CHECK_INT(rc, 0);
    if (rc != 0) break;
    off += WRITE_SIZE;
  }
  /* A lifecycle event queued by a call of the receiving host while its queue is (nearly) full
   * of data: the call returns and its event is delivered. */
  double t0 = h_now_ms();
  norvane_quic_endpoint_close(rrt, spare.ep);
  CHECK(h_now_ms() - t0 < 2000);

  /* Drain until the stream's end has arrived (only this stream exists on the receiving host). */
  deadline = h_now_ms() + 40000;
  while (rlog.streams_finished.count == 0 && h_now_ms() < deadline) {
    if (h_poll(&rlog, 100) < 0) break;
  }
  h_settle(&rlog, 300);

  long ec = h_index(&rlog, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = spare.ep});
  CHECK(ec >= 0);
  size_t data_before_ec = 0, datagrams = 0;
  uint32_t expect_next = 0;
  bool in_order = true;
  size_t stream_bytes = 0;
  bool stream_ok = true;
  uint64_t rstream = 0;
  size_t fins = 0;
  for (size_t i = mark; i < rlog.count; ++i) {
    const HEvent* e = rlog.items[i];
    bool is_data = e->ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED || e->ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA;
    if (is_data && ec >= 0 && (long)i < ec) ++data_before_ec;
    if (e->ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED) {
      uint32_t seq = 0;
      if (e->ev.payload_len != 32) {
        in_order = false;
        continue;
      }
      memcpy(&seq, e->payload, 4);
      if (seq < expect_next) in_order = false;
      expect_next = seq + 1;
      ++datagrams;
    } else if (e->ev.kind == NORVANE_QUIC_EVENT_STREAM_OPENED) {
      CHECK_INT(e->ev.flags, NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
      rstream = e->ev.stream_id;
    } else if (e->ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) {
      if (e->ev.stream_id != rstream) stream_ok = false;
      if (e->ev.flags == NORVANE_QUIC_FLAG_FIN) {
        ++fins;
        continue;
      }
      if (stream_bytes + e->ev.payload_len > STREAM_BYTES ||
          memcmp(e->payload, data + stream_bytes, e->ev.payload_len) != 0) {
        stream_ok = false;
      }
      stream_bytes += e->ev.payload_len;
    }
  }
  if (data_before_ec > 4096) {
    fprintf(stderr, "%zu data events were queued before a lifecycle event of a call made while not polling\n",
            data_before_ec);
    ++h_failures;
  }
  fprintf(stderr, "back-pressure: %zu datagrams delivered, %zu data events ahead of the endpoint's close\n",
          datagrams, data_before_ec);
  CHECK(in_order);
  CHECK(datagrams > CONNECTION_SHARE);
  CHECK(stream_ok);
  CHECK_U64(stream_bytes, STREAM_BYTES);
  CHECK_INT(fins, 1);
  /* The sending side's stream ends normally once its data got through. */
  const HEvent* sc = H_EXPECT(&slog, .kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = stream);
  if (sc) CHECK_U64(sc->ev.code, 0);
  /* And the datagram path works again. */
  size_t from = rlog.count;
  CHECK_INT(norvane_quic_connection_send_datagram(srt, out, (const uint8_t*)"after", 5), 0);
  bool found_after = false;
  for (size_t k = 1; !found_after; ++k) {
    const HEvent* e =
        h_wait_from(&rlog, from, (HMatch){.kind = NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED}, k, H_TIMEOUT_MS);
    if (!e) break;
    found_after = h_payload_is(e, "after");
  }
  CHECK(found_after);
  free(data);
  norvane_quic_runtime_close(srt);
  norvane_quic_runtime_close(rrt);
  h_log_free(&slog);
  h_log_free(&rlog);
}

int main(void) {
  test_size_limit();
  test_argument_rules();
  test_not_established();
  test_concurrent_senders();
  test_back_pressure();
  test_empty_and_small();
  return h_finish();
}
