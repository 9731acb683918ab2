/* Calls that race each other from several host threads: closes against opens and sends, two
 * closes of one connection, several pollers of one runtime, and the runtime's close while
 * pollers wait and traffic flows. Each race runs many rounds with varied timing. */
#include "c_harness.h"

#include <pthread.h>
#include <stdatomic.h>

/* --- endpoint close against connection opens ------------------------------------------- */

typedef struct Opener {
  NorvaneQuicRuntime* rt;
  uint64_t ep;
  const char* addr;
  const uint8_t* pin;
  /* Holds the thread in its spin loop until the test has created it and is ready to close the
     endpoint. */
  atomic_bool go;
  /* Written by the opener thread without locking, so the test may read ids and status only after
     joining it. */
  uint64_t ids[8];
  int32_t status[8];
} Opener;

/* Waits for go, then makes eight opens in a row. Each id is cleared first, so a refused open can
   be checked to have left it at 0. */
static void* opener_main(void* arg) {
  Opener* o = (Opener*)arg;
  while (!atomic_load(&o->go)) {
  }
  for (int i = 0; i < 8; ++i) {
    o->ids[i] = 0;
    o->status[i] = norvane_quic_connection_open(o->rt, o->ep, o->addr, NULL, o->pin, &o->ids[i]);
  }
  return NULL;
}

/* Each round gives a fresh client endpoint to an opener thread and closes that endpoint while the
   opens run. An open must either be refused, or yield a connection that ends exactly once and
   before its endpoint does. Events of all rounds go to one log, whose positions serve as the order
   of delivery. */
static void test_endpoint_close_against_opens(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server;
  REQUIRE(h_listener(rt, &server));
  for (int round = 0; round < 60; ++round) {
    HPeer client;
    REQUIRE(h_client(rt, &client));
    Opener o;
    memset(&o, 0, sizeof o);
    o.rt = rt;
    o.ep = client.ep;
    o.addr = server.addr;
    o.pin = server.id;
    atomic_init(&o.go, false);
    pthread_t t;
    REQUIRE(pthread_create(&t, NULL, opener_main, &o) == 0);
    atomic_store(&o.go, true);
    /* Two rounds in three close at once; the others wait 40, 160 or 280 microseconds (rounds 1, 4
       and 7, then repeating), so the close lands at different points in the row of opens. */
    if (round % 3 == 1) h_pause_us((round % 9) * 40);
    norvane_quic_endpoint_close(rt, client.ep);
    pthread_join(t, NULL);

    const HEvent* ec = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep);
    long ec_index = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep});
    /* One thread makes the opens in sequence, so the statuses must be a run of 0 followed by a run
       of -1. For example 0, 0, -1, -1 passes, while 0, -1, 0 fails at the third. */
    bool refused_seen = false;
    for (int i = 0; i < 8; ++i) {
      if (o.status[i] == -1) {
        CHECK_U64(o.ids[i], 0);
        refused_seen = true;
        continue;
      }
      CHECK_INT(o.status[i], 0);
      /* Once one open was refused the endpoint is closed: every later one is refused too. */
      CHECK(!refused_seen);
      long cc = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = o.ids[i]});
      /* A missing close event, a missing endpoint event and a wrong order all count as one
         failure. The continue matters because cc may be negative and is used as an index below. */
      if (cc < 0 || !ec || cc > ec_index) {
        fprintf(stderr, "round %d open %d: connection %llu closed at %ld, endpoint at %ld\n", round, i,
                (unsigned long long)o.ids[i], cc, ec_index);
        ++h_failures;
        continue;
      }
      CHECK_U64(log.items[cc]->ev.code, 0);
      CHECK(h_payload_is(log.items[cc], "endpoint closed"));
      CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = o.ids[i]}), 1);
    }
    /* Keep the listener's accepted connections from piling up. */
    for (size_t i = 0; i < log.count; ++i) {
      /* Nothing here trims the log, so connections accepted in earlier rounds are closed again;
         the test relies on repeated closes being harmless. */
      const NorvaneQuicEvent* e = &log.items[i]->ev;
      if (e->kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) {
        norvane_quic_connection_close(rt, e->connection_id, 0, NULL);
      }
    }
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* --- two closes of one connection ----------------------------------------------------- */

typedef struct ConnCloser {
  NorvaneQuicRuntime* rt;
  uint64_t conn, code;
  /* Counter shared by all the closers of a round; it acts as their starting barrier. */
  atomic_int* start;
} ConnCloser;

/* Adds its own arrival and spins until three have been counted, so that the closes start as close
   together as possible. The test must provide three arrivals per round, or the thread never leaves
   the loop. */
static void* conn_closer_main(void* arg) {
  ConnCloser* c = (ConnCloser*)arg;
  atomic_fetch_add(c->start, 1);
  while (atomic_load(c->start) < 3) {
  }
  norvane_quic_connection_close(c->rt, c->conn, c->code, "racing");
  return NULL;
}

/* Two threads close the client's end of a connection together, and in even rounds a third closes
   the server's end as well. Both ends must report one close, with a code that one of the racing
   calls passed. */
static void test_concurrent_connection_closes(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  for (int round = 0; round < 50; ++round) {
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
    atomic_int start;
    atomic_init(&start, 0);
    /* The distinct codes tell afterwards whose close took effect: 100 and 200 come from the
       client's end, 300 from the server's. */
    ConnCloser a = {rt, out, 100, &start}, b = {rt, out, 200, &start}, c = {rt, in, 300, &start};
    pthread_t ta, tb, tc;
    REQUIRE(pthread_create(&ta, NULL, conn_closer_main, &a) == 0);
    REQUIRE(pthread_create(&tb, NULL, conn_closer_main, &b) == 0);
    if (round % 2 == 0) {
      REQUIRE(pthread_create(&tc, NULL, conn_closer_main, &c) == 0);
    } else {
      /* Stands in for the third arrival; without it the two closers would spin for ever and the
         joins below would hang. */
      atomic_fetch_add(&start, 1); /* the server side is closed by its peer only */
    }
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    if (round % 2 == 0) pthread_join(tc, NULL);

    const HEvent* mine = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out);
    const HEvent* theirs = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = in);
    if (mine) {
      /* Either of the local calls, or the server's close when it got here first. */
      CHECK(mine->ev.code == 100 || mine->ev.code == 200 || (round % 2 == 0 && mine->ev.code == 300));
    }
    /* In odd rounds nobody closes the server's end locally, so its code can only have travelled
       from the client. */
    if (theirs && round % 2 == 1) CHECK(theirs->ev.code == 100 || theirs->ev.code == 200);
  }
  norvane_quic_endpoint_close(rt, client.ep);
  norvane_quic_endpoint_close(rt, server.ep);
  H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = server.ep);
  /* No connection is named, so this counts over all rounds: 50 rounds with two ends each make 100.
     A close reported twice would push the count above that. */
  CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED}), 100);
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* --- a connection's close against its endpoint's close -------------------------------- */

typedef struct EndpointCloser {
  NorvaneQuicRuntime* rt;
  uint64_t ep;
  atomic_int* start;
} EndpointCloser;

/* Uses the same three-arrival barrier as conn_closer_main, so both can be released by one counter. */
static void* endpoint_closer_main(void* arg) {
  EndpointCloser* c = (EndpointCloser*)arg;
  atomic_fetch_add(c->start, 1);
  while (atomic_load(c->start) < 3) {
  }
  norvane_quic_endpoint_close(c->rt, c->ep);
  return NULL;
}

/* Whichever close wins, the connection's ConnectionClosed comes before its endpoint's
 * EndpointClosed, also when the connection's own shutdown is already under way as the endpoint
 * closes. */
static void test_connection_close_against_endpoint_close(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server;
  REQUIRE(h_listener(rt, &server));
  for (int round = 0; round < 60; ++round) {
    HPeer client;
    REQUIRE(h_client(rt, &client));
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
    atomic_int start;
    atomic_init(&start, 0);
    ConnCloser conn = {rt, out, 7, &start};
    EndpointCloser ep = {rt, client.ep, &start};
    pthread_t tc, te;
    atomic_fetch_add(&start, 1); /* both closers wait for three arrivals */
    REQUIRE(pthread_create(&tc, NULL, conn_closer_main, &conn) == 0);
    REQUIRE(pthread_create(&te, NULL, endpoint_closer_main, &ep) == 0);
    pthread_join(tc, NULL);
    pthread_join(te, NULL);
    H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep);
    long closed = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out});
    long ended = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_ENDPOINT_CLOSED, .endpoint_id = client.ep});
    if (closed < 0 || closed > ended) {
      fprintf(stderr, "round %d: ConnectionClosed at %ld, EndpointClosed at %ld\n", round, closed, ended);
      ++h_failures;
    }
    /* Both closes end this connection, yet it may be reported only once. */
    CHECK_INT(h_count(&log, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out}), 1);
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* --- stream close against sends ------------------------------------------------------- */

typedef struct StreamSender {
  NorvaneQuicRuntime* rt;
  uint64_t stream;
  atomic_bool started;
  /* Pieces whose send returned 0, in order: their bytes must reach the peer unchanged. */
  char accepted[1 << 22];
  size_t accepted_len;
  /* Result of the last send; the test reads it after the join to learn why the loop ended. */
  int last_status;
} StreamSender;

/* Sends numbered pieces such as <0>, <1>, <2> until a send is refused, and keeps a copy of each
   accepted one. The numbers make a lost or reordered piece show up as a byte difference at the
   peer. */
static void* stream_sender_main(void* arg) {
  StreamSender* s = (StreamSender*)arg;
  double deadline = h_now_ms() + H_TIMEOUT_MS;
  /* Set before the first send, so the close that follows it can also win against that send. */
  atomic_store(&s->started, true);
  for (int i = 0; h_now_ms() < deadline; ++i) {
    char piece[16];
    int len = snprintf(piece, sizeof piece, "<%d>", i);
    int32_t rc = norvane_quic_stream_send(s->rt, s->stream, (const uint8_t*)piece, len, 0);
    s->last_status = rc;
    /* The refused piece is dropped and the next number is tried, so the accepted bytes may skip
       numbers, as in <0><1><4>. Only pieces with status 0 are recorded, so the comparison still
       holds. */
    if (rc == -3) continue;
    if (rc != 0) break;
    if (s->accepted_len + (size_t)len > sizeof s->accepted) break;
    memcpy(s->accepted + s->accepted_len, piece, (size_t)len);
    s->accepted_len += (size_t)len;
  }
  return NULL;
}

/* Closes a stream while another thread sends on it. Even rounds abort with code 5 and check the
   local StreamClosed; odd rounds close with code 0 and compare what the peer received with what
   the sender had accepted. */
static void test_stream_close_against_sends(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  /* Aborted streams may reach the peer late; they use a connection of their own. */
  uint64_t abort_out = 0, abort_in = 0;
  REQUIRE(h_connect_pair(&p.log, &p.client, &p.log, &p.server, &abort_out, &abort_in));
  /* Static storage keeps the 4 MiB buffer off the stack. It is cleared for each round, which is
     sound only because the previous sender has been joined. */
  static StreamSender sender;
  for (int round = 0; round < 60; ++round) {
    bool abort = round % 2 == 0;
    /* Taken before the stream is opened, so that the search for the peer's StreamOpened cannot
       match one from an earlier round. */
    size_t mark = p.log.count;
    uint64_t s = 0;
    CHECK_INT(norvane_quic_stream_open(p.rt, abort ? abort_out : p.out, 1, &s), 0);
    memset(&sender, 0, sizeof sender);
    sender.rt = p.rt;
    sender.stream = s;
    atomic_init(&sender.started, false);
    pthread_t t;
    REQUIRE(pthread_create(&t, NULL, stream_sender_main, &sender) == 0);
    while (!atomic_load(&sender.started)) {
    }
    /* Varies how much is sent before the close: rounds divisible by 3 do not wait, and the others
       wait up to 1200 microseconds. Round 7, for example, waits 600. */
    if (round % 3 != 0) h_pause_us((round % 5) * 300);
    size_t before = p.log.count;
    norvane_quic_stream_close(p.rt, s, abort ? 5 : 0);
    pthread_join(t, NULL);
    /* The sender must have stopped because the close refused it, not because its time ran out. The
       extra send below checks that the refusal lasts. */
    CHECK_INT(sender.last_status, -1);
    CHECK_INT(norvane_quic_stream_send(p.rt, s, (const uint8_t*)"x", 1, 0), -1);
    if (abort) {
      /* Takes only what is already queued, without waiting. The StreamClosed of an aborted stream
         must therefore be there by the time the close has returned and the sender has ended. */
      while (h_poll(&p.log, 0) == 1) {
      }
      long idx = h_index(&p.log, before, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = s});
      CHECK(idx >= 0);
      if (idx >= 0) CHECK_U64(p.log.items[idx]->ev.code, 5);
      continue;
    }
    /* Graceful: every accepted write reaches the peer, in order, then the end. */
    const HEvent* opened = h_wait_from(
        &p.log, mark, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_OPENED, .connection_id = p.in}, 1, H_TIMEOUT_MS);
    /* A close that beats the first accepted send may leave the peer without any sign of the
       stream. That is allowed only if no bytes were accepted. */
    if (!opened) {
      CHECK(sender.accepted_len == 0);
      continue;
    }
    uint64_t rx = opened->ev.stream_id;
    /* The bytes are compared only after the end of the stream has arrived; before that, a shorter
       result would prove nothing. */
    if (!h_wait_fin(&p.log, rx, H_TIMEOUT_MS)) continue;
    HStreamData d = h_stream_data(&p.log, rx);
    /* The length test keeps memcmp away from the pointer of an empty result. The byte buffer
       belongs to this test, which frees it below. */
    if (d.len != sender.accepted_len || (d.len > 0 && memcmp(d.bytes, sender.accepted, d.len) != 0)) {
      fprintf(stderr, "round %d: peer got %zu bytes, %zu were accepted\n", round, d.len, sender.accepted_len);
      ++h_failures;
    }
    free(d.bytes);
    norvane_quic_stream_close(p.rt, rx, 0);
  }
  /* Every stream ends once on the sending side. */
  norvane_quic_connection_close(p.rt, p.out, 0, NULL);
  H_EXPECT(&p.log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = p.in);
  for (size_t i = 0; i < p.log.count; ++i) {
    const NorvaneQuicEvent* e = &p.log.items[i]->ev;
    if (e->kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) {
      CHECK_INT(h_count(&p.log, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = e->stream_id}), 1);
    }
  }
  h_pair_close(&p);
}

/* --- stream opens against the connection's close -------------------------------------- */

typedef struct StreamOpener {
  NorvaneQuicRuntime* rt;
  uint64_t conn;
  atomic_bool go;
  uint64_t ids[32];
  int32_t status[32];
} StreamOpener;

/* Opens 32 streams, alternating the kind argument, and sends one byte on each that succeeded.
   Every third send also ends the stream (i = 0, 3, 6 and so on), so the close meets streams in
   different states. The send result is ignored because the connection may close between the open
   and the send. */
static void* stream_opener_main(void* arg) {
  StreamOpener* o = (StreamOpener*)arg;
  while (!atomic_load(&o->go)) {
  }
  for (int i = 0; i < 32; ++i) {
    o->ids[i] = 0;
    o->status[i] = norvane_quic_stream_open(o->rt, o->conn, i % 2, &o->ids[i]);
    if (o->status[i] == 0) norvane_quic_stream_send(o->rt, o->ids[i], (const uint8_t*)"s", 1, i % 3 == 0);
  }
  return NULL;
}

/* Every stream that was opened ends with exactly one StreamClosed, before its connection's
 * ConnectionClosed, however the open and the close interleave. */
static void test_stream_opens_against_connection_close(void) {
  NorvaneQuicRuntime* rt = h_runtime();
  HLog log;
  h_log_init(&log, rt);
  HPeer server, client;
  REQUIRE(h_listener(rt, &server));
  REQUIRE(h_client(rt, &client));
  static StreamOpener o;
  for (int round = 0; round < 40; ++round) {
    uint64_t out = 0, in = 0;
    REQUIRE(h_connect_pair(&log, &client, &log, &server, &out, &in));
    memset(&o, 0, sizeof o);
    o.rt = rt;
    o.conn = out;
    atomic_init(&o.go, false);
    pthread_t t;
    REQUIRE(pthread_create(&t, NULL, stream_opener_main, &o) == 0);
    atomic_store(&o.go, true);
    /* Every fourth round closes without a pause; the others wait up to 360 microseconds. Round 9,
       for example, waits 120. */
    if (round % 4 != 0) h_pause_us((round % 7) * 60);
    norvane_quic_connection_close(rt, out, 8, "closing");
    pthread_join(t, NULL);
    const HEvent* cc = H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out);
    long cc_index = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = out});
    /* Without the connection's close event there is no position to compare the streams with. */
    if (!cc) continue;
    CHECK_U64(cc->ev.code, 8);
    bool refused = false;
    for (int i = 0; i < 32; ++i) {
      if (o.status[i] != 0) {
        CHECK_INT(o.status[i], -1);
        CHECK_U64(o.ids[i], 0);
        refused = true;
        continue;
      }
      CHECK(!refused); /* once refused, the connection is gone for good */
      long sc = h_index(&log, 0, (HMatch){.kind = NORVANE_QUIC_EVENT_STREAM_CLOSED, .stream_id = o.ids[i]});
      /* Both events are looked up in the same log, so a smaller index means an earlier delivery. A
         stream with no close event gives a negative index and fails as well. */
      if (sc < 0 || sc > cc_index) {
        fprintf(stderr, "round %d: stream %llu closed at %ld, its connection at %ld\n", round,
                (unsigned long long)o.ids[i], sc, cc_index);
        ++h_failures;
      }
    }
    H_EXPECT(&log, .kind = NORVANE_QUIC_EVENT_CONNECTION_CLOSED, .connection_id = in);
  }
  norvane_quic_runtime_close(rt);
  h_log_free(&log);
}

/* --- several pollers ------------------------------------------------------------------ */

typedef struct Poller {
  NorvaneQuicRuntime* rt;
  atomic_bool* stop;
  /* Atomic because the main thread reads it while the poller runs. The log belongs to the poller
     alone until that thread has been joined. */
  atomic_size_t fins; /* Fin events this poller took */
  HLog log;
} Poller;

/* Leaves only when stop is set and a poll of 50 ms has found nothing, so events still queued when
   stop is set are taken before the thread ends. */
static void* poller_main(void* arg) {
  Poller* p = (Poller*)arg;
  for (;;) {
    int rc = h_poll(&p->log, 50);
    if (rc < 0) break;
    atomic_store(&p->fins, p->log.streams_finished.count);
    if (rc == 0 && atomic_load(p->stop)) break;
  }
  return NULL;
}

/* Four threads take events from one runtime, each into its own log. After they are joined, the
   logs are merged to show that no datagram was handed out twice and that the stream's bytes add
   up. */
static void test_several_pollers(void) {
  HPair p;
  REQUIRE(h_pair_open(&p));
  enum { POLLERS = 4, COUNT = 2000 };
  atomic_bool stop;
  atomic_init(&stop, false);
  static Poller pollers[POLLERS];
  pthread_t threads[POLLERS];
  for (int i = 0; i < POLLERS; ++i) {
    pollers[i].rt = p.rt;
    pollers[i].stop = &stop;
    atomic_init(&pollers[i].fins, 0);
    h_log_init(&pollers[i].log, p.rt);
    REQUIRE(pthread_create(&threads[i], NULL, poller_main, &pollers[i]) == 0);
  }
  for (uint32_t i = 0; i < COUNT; ++i) {
    uint8_t msg[4];
    memcpy(msg, &i, 4);
    CHECK_INT(norvane_quic_connection_send_datagram(p.rt, p.out, msg, 4), 0);
    /* Paces the sender: 200 pauses of 300 microseconds spread the 2000 datagrams over at least 60
       ms, which gives the pollers time to keep up. */
    if (i % 10 == 9) h_pause_us(300);
  }
  /* A stream too: its chunks are spread over the pollers, each chunk taken once. */
  uint64_t s = 0;
  CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 0, &s), 0);
  static uint8_t block[150000];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (uint8_t)(i % 251);
  CHECK_INT(norvane_quic_stream_send(p.rt, s, block, (int32_t)sizeof block, 1), 0);
  double deadline = h_now_ms() + H_TIMEOUT_MS;
  for (;;) {
    size_t fins = 0;
    /* Any of the pollers may take the end of the stream, so the counts are added up. The deadline
       ends the wait if it never comes. */
    for (int i = 0; i < POLLERS; ++i) fins += atomic_load(&pollers[i].fins);
    if (fins > 0 || h_now_ms() > deadline) break;
    h_pause_us(5000);
  }
  h_pause_us(300000); /* let the last datagrams in flight be taken */
  atomic_store(&stop, true);
  for (int i = 0; i < POLLERS; ++i) pthread_join(threads[i], NULL);

  static bool seen[COUNT];
  size_t datagrams = 0, stream_bytes = 0, fins = 0;
  for (int t = 0; t < POLLERS; ++t) {
    for (size_t i = 0; i < pollers[t].log.count; ++i) {
      const HEvent* e = pollers[t].log.items[i];
      if (e->ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED) {
        /* Starts out of range, so a payload that is not 4 bytes long fails the check below and is
           never used as an index into seen. */
        uint32_t seq = COUNT;
        if (e->ev.payload_len == 4) memcpy(&seq, e->payload, 4);
        CHECK(seq < COUNT);
        if (seq >= COUNT) continue;
        /* A number seen before means that one datagram was delivered twice, whether to two pollers
           or to the same one. */
        CHECK(!seen[seq]);
        seen[seq] = true;
        ++datagrams;
      } else if (e->ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) {
        if (e->ev.flags & NORVANE_QUIC_FLAG_FIN) {
          ++fins;
        } else {
          stream_bytes += e->ev.payload_len;
        }
      }
    }
  }
  /* Datagrams may be lost, so 1800 of 2000 are enough. The stream is reliable, so its byte count
     must match exactly and its end must appear once. */
  CHECK(datagrams >= COUNT * 9 / 10);
  CHECK_U64(stream_bytes, sizeof block);
  CHECK_INT(fins, 1);
  for (int i = 0; i < POLLERS; ++i) h_log_free(&pollers[i].log);
  h_pair_close(&p);
}

/* --- runtime close --------------------------------------------------------------------- */

typedef struct BlockedPoller {
  NorvaneQuicRuntime* rt;
  atomic_bool entering;
  int32_t status;
} BlockedPoller;

/* Waits without limit and offers no payload buffer; only an event or the close of the runtime can
   end the call. */
static void* blocked_poller_main(void* arg) {
  BlockedPoller* b = (BlockedPoller*)arg;
  NorvaneQuicEvent e;
  /* Set just before the call, so it shows that the thread is about to wait and not that it is
     waiting already. The test adds a pause for the rest. */
  atomic_store(&b->entering, true);
  b->status = norvane_quic_next_event(b->rt, -1, &e, NULL, 0, NULL);
  return NULL;
}

/* Pollers waiting without limit return 0 once the runtime closes, also with live connections,
 * streams and datagrams in flight; the close ends within its time limit. */
static void test_runtime_close(void) {
  /* The stages build on each other and each runs three times: 0 leaves the connection idle, 1 adds
     stream data and datagrams, 2 adds a connection still being opened, and 3 also takes an event
     before the pollers start. */
  for (int round = 0; round < 12; ++round) {
    HPair p;
    REQUIRE(h_pair_open(&p));
    int stage = round % 4;
    if (stage >= 1) {
      uint64_t s = 0;
      CHECK_INT(norvane_quic_stream_open(p.rt, p.out, 1, &s), 0);
      static uint8_t big[200000];
      CHECK_INT(norvane_quic_stream_send(p.rt, s, big, (int32_t)sizeof big, 0), 0);
      for (int i = 0; i < 50; ++i) norvane_quic_connection_send_datagram(p.rt, p.in, big, 100);
    }
    if (stage >= 2) {
      uint64_t more = 0;
      CHECK_INT(norvane_quic_connection_open(p.rt, p.client.ep, p.server.addr, NULL, NULL, &more), 0);
    }
    if (stage == 3) h_poll(&p.log, 20);

    BlockedPoller b[2];
    pthread_t t[2];
    for (int i = 0; i < 2; ++i) {
      b[i].rt = p.rt;
      atomic_init(&b[i].entering, false);
      /* A value the checks below reject, so a poller that never stored its result is noticed. */
      b[i].status = 99;
    }
    /* Drain first so that the pollers have nothing to take and block. */
    while (h_poll(&p.log, 0) == 1) {
    }
    for (int i = 0; i < 2; ++i) REQUIRE(pthread_create(&t[i], NULL, blocked_poller_main, &b[i]) == 0);
    for (int i = 0; i < 2; ++i) {
      while (!atomic_load(&b[i].entering)) {
      }
    }
    /* Give the pollers time to be inside their call before the handle goes away. */
    h_pause_us(50000);
    double t0 = h_now_ms();
    norvane_quic_runtime_close(p.rt);
    double took = h_now_ms() - t0;
    /* Joined after the close, since the close is what must wake them; joining earlier would hang
       on the idle connection of stage 0. */
    for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
    CHECK(took < 6000);
    for (int i = 0; i < 2; ++i) {
      if (stage == 0) {
        /* Nothing arrives on an idle connection: the pollers waited until the close. */
        CHECK_INT(b[i].status, 0);
      } else {
        /* With traffic a poller may have taken a late event (1) or found one with a payload (2). */
        CHECK(b[i].status >= 0 && b[i].status <= 2);
      }
    }
    /* Only the log is left to release, because the runtime of the pair was closed above. */
    h_log_free(&p.log);
  }

  /* Right after open, with handshakes still under way, and repeatedly. */
  for (int round = 0; round < 30; ++round) {
    NorvaneQuicRuntime* rt = h_runtime();
    HPeer server, client;
    if (h_listener(rt, &server) && h_client(rt, &client)) {
      uint64_t conn = 0;
      /* Starts zero to three connections and waits for none of them. Round 7 starts three and
         closes at once, while round 9 starts one and waits 4 ms first. */
      for (int i = 0; i < round % 4; ++i) norvane_quic_connection_open(rt, client.ep, server.addr, NULL, NULL, &conn);
      if (round % 3 == 0) h_pause_us((round % 5) * 1000);
    }
    double t0 = h_now_ms();
    norvane_quic_runtime_close(rt);
    CHECK(h_now_ms() - t0 < 6000);
  }
}

/* Each test opens and closes its own runtimes, so none relies on what an earlier one left behind. */
int main(void) {
  test_endpoint_close_against_opens();
  test_concurrent_connection_closes();
  test_connection_close_against_endpoint_close();
  test_stream_close_against_sends();
  test_stream_opens_against_connection_close();
  test_several_pollers();
  test_runtime_close();
  return h_finish();
}
