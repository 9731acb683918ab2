/* Streams seen from C: data in chunks and its end, what the writes of a stream turn into on the
 * peer, resets, stops and aborts with their codes, the bounded send queue, sends that are
 * refused, and streams ended by their connection's close. */
#include "c_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* The stream identifier the peer announced with StreamOpened, at or after index from. */
static uint64_t expect_opened(HPair* p, size_t from, uint64_t conn, uint32_t flags) {
  const HEvent* e = h_wait_from(&p->log, from, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_OPENED,
                                                        .connection_id = conn}, 1, H_TIMEOUT_MS);
  if (!e) {
    fprintf(stderr, "no StreamOpened on connection %llu\n", (unsigned long long)conn);
    ++h_failures;
    return 0;
  }
  CHECK_INT(e->ev.flags, flags);
  return e->ev.stream_id;
}

/* Waits for the stream's StreamClosed and returns its code (UINT64_MAX when it did not come). */
static uint64_t closed_code(HPair* p, uint64_t stream) {
  const HEvent* e = H_EXPECT(&p->log, .kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = stream);
  return e ? e->ev.code : UINT64_MAX;
}

/* Takes what is already queued, without waiting. */
static void take_queued(HLog* log) {
  while (h_poll(log, 0) == 1) {
  }
}

static void pattern(uint8_t* buf, size_t n, uint32_t salt) {
  uint32_t x = 0x9e3779b9u ^ salt;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    buf[i] = (uint8_t)(x >> 24);
  }
}

/* More than 65536 bytes arrive as several events of at most 65536 bytes, in order, then one
 * empty Fin event; the peer-opened bidirectional stream answers the same way; after the peer
 * has finished, this side can still send, and its stream closes only when it has finished too. */
static void test_large_data(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { UP = 300001, DOWN = 200000 };
  uint8_t* up = (uint8_t*)malloc(UP);
  uint8_t* down = (uint8_t*)malloc(DOWN);
  pattern(up, UP, 1);
  pattern(down, DOWN, 2);

  size_t mark = p.log.count;
  uint64_t uni = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &uni), 0);
  uint8_t* scratch = (uint8_t*)malloc(UP);
  memcpy(scratch, up, UP);
  CHECK_INT(norvane_quic_stream_send(p.rt, uni, scratch, UP, 1), 0);
  memset(scratch, 0, UP); /* the call copied the bytes */
  free(scratch);
  uint64_t rx = expect_opened(&p, mark, p.in, NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
  REQUIRE(rx != 0);
  REQUIRE(h_wait_fin(&p.log, rx, H_TIMEOUT_MS));
  HStreamData d = h_stream_data(&p.log, rx);
  CHECK_U64(d.len, UP);
  CHECK(d.len == UP && memcmp(d.bytes, up, UP) == 0);
  CHECK(d.chunks >= 5); /* 300001 bytes cannot fit in fewer events of 65536 */
  CHECK_INT(d.fins, 1);
  free(d.bytes);
  CHECK_U64(closed_code(&p, uni), 0);
  CHECK_U64(closed_code(&p, rx), 0);

  /* Bidirectional, opened by the client; the server answers on the stream it was given. */
  mark = p.log.count;
  uint64_t bidi = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, &bidi), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, bidi, (const uint8_t*)"ping", 4, 0), 0);
  uint64_t srv = expect_opened(&p, mark, p.in, 0);
  REQUIRE(srv != 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, srv, down, DOWN, 1), 0);
  REQUIRE(h_wait_fin(&p.log, bidi, H_TIMEOUT_MS));
  d = h_stream_data(&p.log, bidi);
  CHECK(d.len == DOWN && memcmp(d.bytes, down, DOWN) == 0);
  CHECK(d.chunks >= 4);
  free(d.bytes);
  /* The client has not finished its side: no StreamClosed for it yet; it can still send. */
  CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = bidi}), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, bidi, (const uint8_t*)"tail", 4, 1), 0);
  REQUIRE(h_wait_fin(&p.log, srv, H_TIMEOUT_MS));
  d = h_stream_data(&p.log, srv);
  CHECK(d.len == 8 && memcmp(d.bytes, "pingtail", 8) == 0);
  free(d.bytes);
  CHECK_U64(closed_code(&p, bidi), 0);
  CHECK_U64(closed_code(&p, srv), 0);
  free(up);
  free(down);
  h_pair_close(&p);
}

/* What one sequence of calls on a fresh stream turns into at the peer. */
typedef enum { W_END = 0, W_SEND, W_CLOSE } WriteOp;
typedef struct Write {
  WriteOp op;
  const char* data; /* NULL: a null pointer with length 0 */
  int32_t fin;
  int32_t status;   /* expected status of the send; -99: 0 or -1 */
} Write;
typedef struct WriteCase {
  const char* name;
  int32_t bidirectional;
  Write writes[6];
  const char* received; /* bytes the peer gets before its single Fin */
} WriteCase;

static void test_write_sequences(void) {
  static const WriteCase cases[] = {
      {"empty finished uni", 0, {{W_SEND, NULL, 1, 0}}, ""},
      {"empty write then fin", 0, {{W_SEND, "", 0, 0}, {W_SEND, NULL, 1, 0}}, ""},
      {"graceful close only", 0, {{W_CLOSE, NULL, 0, 0}}, ""},
      {"writes then graceful close", 0, {{W_SEND, "abc", 0, 0}, {W_SEND, "def", 0, 0}, {W_CLOSE, NULL, 0, 0}},
       "abcdef"},
      {"writes after fin are dropped", 0, {{W_SEND, "abc", 1, 0}, {W_SEND, "zzz", 0, -99}}, "abc"},
      {"bidi finished at once", 1, {{W_SEND, "x", 1, 0}}, "x"},
      {"bidi empty write fin", 1, {{W_SEND, "hello", 0, 0}, {W_SEND, NULL, 1, 0}}, "hello"},
  };
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { REPEAT = 5 };
  for (size_t k = 0; k < REPEAT * (sizeof cases / sizeof cases[0]); ++k) {
    const WriteCase* wc = &cases[k % (sizeof cases / sizeof cases[0])];
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, wc->bidirectional, &s), 0);
    for (const Write* w = wc->writes; w->op != W_END; ++w) {
      if (w->op == W_CLOSE) {
        norvane_quic_stream_close(p.rt, s, 0);
        continue;
      }
      int32_t len = w->data ? (int32_t)strlen(w->data) : 0;
      int32_t rc = norvane_quic_stream_send(p.rt, s, (const uint8_t*)w->data, len, w->fin);
      if (w->status == -99 ? (rc != 0 && rc != -1) : rc != w->status) {
        fprintf(stderr, "%s: send status %d\n", wc->name, (int)rc);
        ++h_failures;
      }
    }
    uint64_t rx = expect_opened(&p, mark, p.in, wc->bidirectional ? 0 : NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
    if (rx == 0) continue;
    if (!h_wait_fin(&p.log, rx, H_TIMEOUT_MS)) continue;
    HStreamData d = h_stream_data(&p.log, rx);
    size_t n = strlen(wc->received);
    if (d.len != n || (n && memcmp(d.bytes, wc->received, n) != 0) || d.fins != 1) {
      fprintf(stderr, "%s: peer got %zu bytes and %zu Fin events\n", wc->name, d.len, d.fins);
      ++h_failures;
    }
    if (n == 0) CHECK_INT(d.chunks, 0);
    free(d.bytes);
    if (wc->bidirectional) {
      /* The server finishes its side too, so that both ends close. */
      CHECK_INT(norvane_quic_stream_send(p.rt, rx, NULL, 0, 1), 0);
    }
    CHECK_U64(closed_code(&p, s), 0);
    CHECK_U64(closed_code(&p, rx), 0);
  }
  h_pair_close(&p);
}

/* Writes made right after open, before the transport stream exists, arrive in order. */
static void test_writes_right_after_open(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { ROUNDS = 20, WRITES = 200 };
  for (int r = 0; r < ROUNDS; ++r) {
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, r % 2, &s), 0);
    char expected[WRITES * 6 + 1];
    size_t n = 0;
    for (int i = 0; i < WRITES; ++i) {
      char piece[8];
      int len = snprintf(piece, sizeof piece, "%d,", i);
      memcpy(expected + n, piece, (size_t)len);
      n += (size_t)len;
      int32_t rc = norvane_quic_stream_send(p.rt, s, (const uint8_t*)piece, len, i == WRITES - 1);
      CHECK(rc == 0 || rc == -3);
      if (rc == -3) { /* the queue was full: try again after a pause */
        n -= (size_t)len;
        --i;
        h_pause_us(200);
      }
    }
    uint64_t rx = expect_opened(&p, mark, p.in, r % 2 ? 0 : NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
    if (rx == 0 || !h_wait_fin(&p.log, rx, H_TIMEOUT_MS)) continue;
    HStreamData d = h_stream_data(&p.log, rx);
    CHECK(d.len == n && memcmp(d.bytes, expected, n) == 0);
    free(d.bytes);
    if (r % 2) norvane_quic_stream_close(p.rt, rx, 0);
  }
  h_pair_close(&p);
}

/* The peer resets its sending side (an abort with code 7): the reader's stream closes with 7 and
 * refuses sends from then on; the aborting side's own StreamClosed is queued by the call. */
static void test_peer_reset(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  size_t mark = p.log.count;
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, &s), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"hello", 5, 0), 0);
  uint64_t rx = expect_opened(&p, mark, p.in, 0);
  REQUIRE(rx != 0);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = rx);

  size_t before = p.log.count;
  norvane_quic_stream_close(p.rt, s, 7);
  take_queued(&p.log);
  long mine = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = s});
  CHECK(mine >= 0);
  if (mine >= 0) CHECK_U64(p.log.items[mine]->ev.code, 7);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"x", 1, 0), -1);

  CHECK_U64(closed_code(&p, rx), 7);
  CHECK_INT(norvane_quic_stream_send(p.rt, rx, (const uint8_t*)"late", 4, 0), -1);
  CHECK_INT(norvane_quic_stream_send(p.rt, rx, NULL, 0, 1), -1);
  /* Barrier: the connection's close comes after every event of its streams. */
  norvane_quic_connection_close(p.rt, p.out, 0, "done");
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.in);
  CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = s}), 1);
  CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = rx}), 1);
  h_pair_close(&p);
}

/* The reader of a peer-opened unidirectional stream closes it gracefully: it stops reading with
 * code 0, and the sender's stream ends with code 0. */
static void test_reader_graceful_close(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  size_t mark = p.log.count;
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &s), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"x", 1, 0), 0);
  uint64_t rx = expect_opened(&p, mark, p.in, NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
  REQUIRE(rx != 0);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = rx);
  norvane_quic_stream_close(p.rt, rx, 0);
  CHECK_U64(closed_code(&p, rx), 0);
  CHECK_U64(closed_code(&p, s), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"y", 1, 0), -1);
  h_pair_close(&p);
}

/* The receiver aborts its side with code 9: the sender's stream closes with 9. */
static void test_peer_stop(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  for (int bidirectional = 0; bidirectional <= 1; ++bidirectional) {
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, bidirectional, &s), 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"x", 1, 0), 0);
    uint64_t rx = expect_opened(&p, mark, p.in, bidirectional ? 0 : NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
    if (rx == 0) continue;
    H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = rx);
    size_t before = p.log.count;
    norvane_quic_stream_close(p.rt, rx, 9);
    take_queued(&p.log);
    long mine = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = rx});
    CHECK(mine >= 0);
    uint64_t code = closed_code(&p, s);
    if (code != 9) {
      fprintf(stderr, "%s stream stopped by its reader with 9: the sender's StreamClosed carries %llu\n",
              bidirectional ? "bidirectional" : "unidirectional", (unsigned long long)code);
      ++h_failures;
    }
    CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"y", 1, 0), -1);
  }
  h_pair_close(&p);
}

/* Aborts with codes, clamped like close codes; StreamClosed is queued before the call returns,
 * once, also when the transport stream does not exist yet. Repeated, since the call races the
 * stream's driver. */
static void test_abort_codes(void) {
  static const struct {
    uint64_t code, seen;
    bool before_open; /* abort right after stream_open */
  } cases[] = {
      {5, 5, false},
      {UINT64_MAX, NORVANE_QUIC_MAX_CLOSE_CODE, false},
      {NORVANE_QUIC_MAX_CLOSE_CODE, NORVANE_QUIC_MAX_CLOSE_CODE, false},
      {1, 1, false},
      {5, 5, true},
      {NORVANE_QUIC_MAX_CLOSE_CODE + 1, NORVANE_QUIC_MAX_CLOSE_CODE, true},
  };
  enum { ROUNDS = 10, CASES = sizeof cases / sizeof cases[0] };
  HPair p;
  REQUIRE(h_pair_open(&p));
  /* The peer may learn of streams aborted before they opened only later: they get a connection
   * of their own, so that they cannot be taken for the streams looked for on the other. */
  uint64_t early_out = 0, early_in = 0;
  REQUIRE(h_connect_pair(&p.log, &p.client, &p.log, &p.server, &early_out, &early_in));
  static uint64_t streams[ROUNDS * CASES];
  size_t late_calls = 0;
  for (size_t n = 0; n < ROUNDS * CASES; ++n) {
    size_t i = n % CASES;
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, cases[i].before_open ? early_out : p.out, 1, &s), 0);
    streams[n] = s;
    uint64_t rx = 0;
    if (!cases[i].before_open) {
      CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"a", 1, 0), 0);
      rx = expect_opened(&p, mark, p.in, 0);
      if (n % 2 == 1 && rx != 0) {
        /* Also after data went both ways. */
        H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = rx);
        CHECK_INT(norvane_quic_stream_send(p.rt, rx, (const uint8_t*)"b", 1, 0), 0);
        H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = s);
      }
    }
    size_t before = p.log.count;
    norvane_quic_stream_close(p.rt, s, cases[i].code);
    take_queued(&p.log);
    long mine = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = s});
    if (mine < 0) {
      ++late_calls;
    } else {
      CHECK_U64(p.log.items[mine]->ev.code, cases[i].seen);
    }
    norvane_quic_stream_close(p.rt, s, 3);
    norvane_quic_stream_close(p.rt, s, 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"b", 1, 0), -1);
    uint64_t code = closed_code(&p, s);
    if (code != cases[i].seen) {
      fprintf(stderr, "abort %zu (case %zu): StreamClosed carries %llu, expected %llu\n", n, i,
              (unsigned long long)code, (unsigned long long)cases[i].seen);
      ++h_failures;
    }
    if (rx) CHECK_U64(closed_code(&p, rx), cases[i].seen);
  }
  if (late_calls) {
    fprintf(stderr, "%zu of %d aborts did not queue StreamClosed before returning\n", late_calls,
            (int)(ROUNDS * CASES));
    ++h_failures;
  }
  /* The connections' close is a barrier behind every stream event: no second StreamClosed. */
  norvane_quic_connection_close(p.rt, p.out, 0, NULL);
  norvane_quic_connection_close(p.rt, early_out, 0, NULL);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.in);
  for (size_t n = 0; n < ROUNDS * CASES; ++n) {
    CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = streams[n]}), 1);
  }
  h_pair_close(&p);
}

/* A graceful close right after a burst of writes still sends every accepted write, then the end,
 * on both kinds of stream, whether or not the stream's driver runs yet. */
static void test_graceful_close_after_writes(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { ROUNDS = 40, WRITES = 100 };
  int incomplete = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    int32_t bidirectional = r % 2;
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, bidirectional, &s), 0);
    char expected[WRITES * 6];
    size_t n = 0;
    for (int i = 0; i < WRITES; ++i) {
      char piece[8];
      int len = snprintf(piece, sizeof piece, "<%d>", i);
      int32_t rc = norvane_quic_stream_send(p.rt, s, (const uint8_t*)piece, len, 0);
      CHECK(rc == 0 || rc == -3);
      if (rc == 0) {
        memcpy(expected + n, piece, (size_t)len);
        n += (size_t)len;
      }
    }
    if (r % 4 >= 2) h_pause_us(300);
    norvane_quic_stream_close(p.rt, s, 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"x", 1, 0), -1);
    uint64_t rx = expect_opened(&p, mark, p.in, bidirectional ? 0 : NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
    if (rx == 0) continue;
    bool fin = h_wait_fin(&p.log, rx, H_TIMEOUT_MS);
    HStreamData d = h_stream_data(&p.log, rx);
    if (!fin || d.len != n || memcmp(d.bytes, expected, n) != 0 || d.fins != 1) {
      fprintf(stderr, "round %d (%s): %zu bytes accepted, the peer got %zu and %zu Fin events\n", r,
              bidirectional ? "bidirectional" : "unidirectional", n, d.len, d.fins);
      ++incomplete;
    }
    free(d.bytes);
    if (bidirectional) norvane_quic_stream_close(p.rt, rx, 0);
    CHECK_U64(closed_code(&p, s), 0);
    CHECK_U64(closed_code(&p, rx), 0);
  }
  if (incomplete) {
    fprintf(stderr, "%d of %d gracefully closed streams did not deliver their writes and end\n", incomplete,
            (int)ROUNDS);
    h_failures += incomplete;
  }
  h_pair_close(&p);
}

/* 256 writes wait in a stream's queue while its transport stream cannot be opened yet; the 257th
 * is refused with -3 and not queued; the accepted writes go out in order once it opens. The
 * peer's limit of 256 concurrent unidirectional streams keeps the 257th stream from opening. */
static void test_send_queue_bound(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { LIMIT = 256 };
  static uint64_t first[LIMIT];
  size_t mark = p.log.count;
  for (int i = 0; i < LIMIT; ++i) {
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &first[i]), 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, first[i], (const uint8_t*)"o", 1, 0), 0);
  }
  const HEvent* all = h_wait_from(&p.log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_OPENED}, LIMIT,
                                  H_TIMEOUT_MS);
  REQUIRE(all != NULL);

  size_t mark2 = p.log.count;
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &s), 0);
  uint8_t byte;
  for (int i = 0; i < LIMIT; ++i) {
    byte = (uint8_t)i;
    int32_t rc = norvane_quic_stream_send(p.rt, s, &byte, 1, 0);
    if (rc != 0) {
      fprintf(stderr, "write %d of a stream that cannot open yet: status %d\n", i, (int)rc);
      ++h_failures;
      break;
    }
  }
  byte = 0xee;
  CHECK_INT(norvane_quic_stream_send(p.rt, s, &byte, 1, 0), -3);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, &byte, 1, 1), -3);

  /* Ending the first streams frees the peer's limit; the waiting stream opens and drains. */
  for (int i = 0; i < LIMIT; ++i) CHECK_INT(norvane_quic_stream_send(p.rt, first[i], NULL, 0, 1), 0);
  const HEvent* opened = h_wait_from(&p.log, mark2, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_OPENED}, 1, 20000);
  REQUIRE(opened != NULL);
  uint64_t rx = opened->ev.stream_id;
  double deadline = h_now_ms() + H_TIMEOUT_MS;
  for (;;) {
    HStreamData d = h_stream_data(&p.log, rx);
    free(d.bytes);
    if (d.len >= LIMIT || h_now_ms() > deadline) break;
    h_poll(&p.log, 100);
  }
  byte = 0xff;
  CHECK_INT(norvane_quic_stream_send(p.rt, s, &byte, 1, 1), 0);
  REQUIRE(h_wait_fin(&p.log, rx, H_TIMEOUT_MS));
  HStreamData d = h_stream_data(&p.log, rx);
  CHECK_U64(d.len, LIMIT + 1);
  bool ordered = d.len == LIMIT + 1;
  for (size_t i = 0; ordered && i < LIMIT; ++i) ordered = d.bytes[i] == (uint8_t)i;
  CHECK(ordered && d.bytes[LIMIT] == 0xff);
  free(d.bytes);
  for (int i = 0; i < LIMIT; ++i) CHECK_U64(closed_code(&p, first[i]), 0);
  CHECK_U64(closed_code(&p, s), 0);
  h_pair_close(&p);
}

static void test_refused_sends_and_arguments(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  size_t mark = p.log.count;
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &s), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"u", 1, 0), 0);
  uint64_t rx = expect_opened(&p, mark, p.in, NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
  REQUIRE(rx != 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, rx, (const uint8_t*)"back", 4, 0), -1);
  CHECK_STR(H_LAST_ERROR(p.rt), "cannot send on closed or inbound unidirectional stream");
  CHECK_INT(norvane_quic_stream_send(p.rt, rx, NULL, 0, 1), -1);

  /* The server opens streams towards the client: flags as the client sees them. */
  mark = p.log.count;
  uint64_t su = 0, sb = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.in, 0, &su), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, su, (const uint8_t*)"1", 1, 1), 0);
  uint64_t cu = expect_opened(&p, mark, p.out, NORVANE_QUIC_FLAG_UNIDIRECTIONAL);
  mark = p.log.count;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.in, 1, &sb), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, sb, (const uint8_t*)"2", 1, 0), 0);
  uint64_t cb = expect_opened(&p, mark, p.out, 0);
  CHECK(cu != 0 && cb != 0 && cu != cb && su != sb);
  CHECK_INT(norvane_quic_stream_send(p.rt, cb, (const uint8_t*)"3", 1, 1), 0);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = sb);

  /* A stream reported closed is unknown from then on. */
  CHECK_U64(closed_code(&p, su), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, su, (const uint8_t*)"1", 1, 1), -1);

  /* Argument rules: -1 and the last error stays as it was. */
  char before[512];
  snprintf(before, sizeof before, "%s", H_LAST_ERROR(p.rt));
  CHECK_INT(norvane_quic_stream_send(p.rt, 0, (const uint8_t*)"x", 1, 0), -1);
  CHECK_INT(norvane_quic_stream_send(p.rt, sb, (const uint8_t*)"x", -1, 0), -1);
  CHECK_INT(norvane_quic_stream_send(p.rt, sb, NULL, 3, 0), -1);
  CHECK_INT(norvane_quic_stream_send(p.rt, 999999, (const uint8_t*)"x", 1, 0), -1);
  CHECK_INT(norvane_quic_stream_send(p.rt, p.out, (const uint8_t*)"x", 1, 0), -1); /* a connection id */
  CHECK_INT(norvane_quic_stream_send(NULL, sb, (const uint8_t*)"x", 1, 0), -1);
  uint64_t out = 0xfeedu;
  CHECK_INT(norvane_quic_stream_open(p.rt, 0, 1, &out), -1);
  CHECK_U64(out, 0xfeedu);
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, NULL), -1);
  CHECK_INT(norvane_quic_stream_open(p.rt, 999999, 1, &out), -1);
  CHECK_U64(out, 0);
  out = 0xfeedu;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.client.ep, 1, &out), -1);
  CHECK_U64(out, 0);
  CHECK_INT(norvane_quic_stream_open(NULL, p.out, 1, &out), -1);
  norvane_quic_stream_close(p.rt, 0, 5);
  norvane_quic_stream_close(p.rt, 999999, 5);
  norvane_quic_stream_close(NULL, sb, 5);
  CHECK_STR(H_LAST_ERROR(p.rt), before);
  /* The stream is still usable after those. */
  CHECK_INT(norvane_quic_stream_send(p.rt, sb, (const uint8_t*)"4", 1, 1), 0);
  REQUIRE(h_wait_fin(&p.log, cb, H_TIMEOUT_MS));
  HStreamData d = h_stream_data(&p.log, cb);
  CHECK(d.len == 2 && memcmp(d.bytes, "24", 2) == 0);
  free(d.bytes);

  /* Before the handshake completes, no stream can be opened. */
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
  uint64_t pending = 0;
  CHECK_INT(norvane_quic_connection_open(p.rt, p.client.ep, addr, NULL, NULL, &pending), 0);
  out = 0xfeedu;
  CHECK_INT(norvane_quic_stream_open(p.rt, pending, 1, &out), -1);
  CHECK_U64(out, 0);
  norvane_quic_connection_close(p.rt, pending, 0, NULL);
  close(fd);
  h_pair_close(&p);
}

/* A connection closed with open streams reports each stream closed (with the connection's code)
 * before itself, on the closing host within the call; the peer's streams end once each, before
 * the peer's ConnectionClosed. */
static void test_connection_close_with_streams(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  for (int round = 0; round < 25; ++round) {
    if (round > 0) REQUIRE(h_connect_pair(&p.log, &p.client, &p.log, &p.server, &p.out, &p.in));
    size_t mark = p.log.count;
    uint64_t a = 0, b = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, &a), 0);
    CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &b), 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, a, (const uint8_t*)"a", 1, 0), 0);
    CHECK_INT(norvane_quic_stream_send(p.rt, b, (const uint8_t*)"b", 1, 0), 0);
    uint64_t ra = 0, rb = 0;
    for (size_t k = 1; k <= 2; ++k) {
      const HEvent* e = h_wait_from(&p.log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_OPENED}, k,
                                    H_TIMEOUT_MS);
      REQUIRE(e);
      if (e->ev.flags == NORVANE_QUIC_FLAG_UNIDIRECTIONAL) {
        rb = e->ev.stream_id;
      } else {
        ra = e->ev.stream_id;
      }
    }
    REQUIRE(ra && rb);
    size_t before = p.log.count;
    norvane_quic_connection_close(p.rt, p.out, 21, "end");
    take_queued(&p.log);
    long cc = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.out});
    long ca = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = a});
    long cb = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = b});
    CHECK(cc >= 0 && ca >= 0 && cb >= 0);
    if (cc >= 0 && ca >= 0 && cb >= 0) {
      CHECK(ca < cc && cb < cc);
      CHECK_U64(p.log.items[ca]->ev.code, 21);
      CHECK_U64(p.log.items[cb]->ev.code, 21);
      CHECK_U64(p.log.items[cc]->ev.code, 21);
    }
    CHECK_INT(norvane_quic_stream_send(p.rt, a, (const uint8_t*)"z", 1, 0), -1);

    const HEvent* peer = H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.in);
    if (peer) {
      CHECK_U64(peer->ev.code, 21);
      CHECK(h_payload_is(peer, "end"));
    }
    long pcc = h_index(&p.log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.in});
    uint64_t peer_streams[2] = {ra, rb};
    for (int i = 0; i < 2; ++i) {
      CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = peer_streams[i]}), 1);
      long idx = h_index(&p.log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = peer_streams[i]});
      CHECK(idx >= 0 && idx < pcc);
      if (idx >= 0) {
        /* The shutdown's code, the reset carrying it, or 1 when the loss of the connection ended the
         * stream first. */
        uint64_t code = p.log.items[idx]->ev.code;
        if (code != 21 && code != 1) {
          fprintf(stderr, "the peer's %s stream closed with %llu when its connection closed with 21%s\n",
                  i == 0 ? "bidirectional" : "unidirectional", (unsigned long long)code,
                  h_ids_has(&p.log.streams_finished, peer_streams[i]) ? " (its data ended with Fin)" : "");
          ++h_failures;
        }
      }
    }
  }
  h_pair_close(&p);
}

/* A graceful close of a bidirectional stream whose peer keeps sending: this side finishes and
 * stops reading, and its stream closes with code 0. */
static void test_graceful_close_while_peer_sends(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  size_t mark = p.log.count;
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, &s), 0);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"q", 1, 0), 0);
  uint64_t rx = expect_opened(&p, mark, p.in, 0);
  REQUIRE(rx != 0);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = rx);
  static uint8_t chunk[4096];
  CHECK_INT(norvane_quic_stream_send(p.rt, rx, chunk, sizeof chunk, 0), 0);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_STREAM_DATA, .stream_id = s);
  norvane_quic_stream_close(p.rt, s, 0);
  for (int i = 0; i < 50; ++i) {
    if (norvane_quic_stream_send(p.rt, rx, chunk, sizeof chunk, 0) != 0) break;
    h_poll(&p.log, 2);
  }
  CHECK_U64(closed_code(&p, s), 0);
  CHECK(h_wait_fin(&p.log, rx, H_TIMEOUT_MS));
  /* The peer's stop ends the server's sending side: code 0, or 1 when it broke a write under way. */
  uint64_t code = closed_code(&p, rx);
  CHECK(code == 0 || code == 1);
  h_pair_close(&p);
}

int main(void) {
  test_large_data();
  test_write_sequences();
  test_writes_right_after_open();
  test_peer_reset();
  test_peer_stop();
  test_reader_graceful_close();
  test_abort_codes();
  test_graceful_close_after_writes();
  test_send_queue_bound();
  test_refused_sends_and_arguments();
  test_connection_close_with_streams();
  test_graceful_close_while_peer_sends();
  return h_finish();
}
