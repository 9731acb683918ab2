/* One connection cannot take the whole event queue: a peer that floods a host which polls slowly
 * fills only its connection's share, and another peer's round trips with the same host go on. */
#include "c_harness.h"

/* Round trips the quiet peer must complete, and the host events it may take for them: a ping waits
 * behind at most the flooding connection's share of 1024 events, instead of behind the runtime's
 * whole bound of 4096 (which would allow fewer than 5 round trips). */
#define ROUND_TRIPS 10
#define HOST_EVENT_BUDGET 20000
/* Datagrams the flooding peer sends for every event the host takes. */
#define FLOOD_PER_EVENT 8
#define FLOOD_DATAGRAM 200
/* Rounds of the flood sent before the host starts polling. */
#define FLOOD_PREFILL 2000

typedef struct Peer {
  NorvaneQuicRuntime* rt;
  HLog log;
  HPeer who;
  uint64_t conn;        /* at the peer */
  uint64_t host_conn;   /* at the host */
} Peer;

static bool open_peer(Peer* p, HLog* host_log, const HPeer* host) {
  p->rt = h_runtime();
  h_log_init(&p->log, p->rt);
  if (!h_client(p->rt, &p->who)) return false;
  return h_connect_pair(&p->log, &p->who, host_log, host, &p->conn, &p->host_conn);
}

static void test_a_flooding_peer_leaves_room_for_the_others(void) {
  NorvaneQuicRuntime* host_rt = h_runtime();
  HLog host_log;
  h_log_init(&host_log, host_rt);
  HPeer host;
  REQUIRE(h_listener(host_rt, &host));
  Peer flood, quiet;
  REQUIRE(open_peer(&flood, &host_log, &host));
  REQUIRE(open_peer(&quiet, &host_log, &host));

  uint64_t ping_stream = 0;
  REQUIRE(norvane_quic_stream_open(quiet.rt, quiet.conn, 1, &ping_stream) == 0);
  const uint8_t ping = 'p';
  REQUIRE(norvane_quic_stream_send(quiet.rt, ping_stream, &ping, 1, 0) == 0);

  uint8_t datagram[FLOOD_DATAGRAM];
  memset(datagram, 0xAA, sizeof datagram);
  /* First the flood runs while the host does not poll at all, so that it holds all it may. */
  for (int i = 0; i < FLOOD_PREFILL; ++i) {
    for (int j = 0; j < FLOOD_PER_EVENT; ++j)
      norvane_quic_connection_send_datagram(flood.rt, flood.conn, datagram, (int32_t)sizeof datagram);
    h_pause_us(20);
  }
  static uint8_t payload[70000];
  long host_events = 0, flood_events = 0, round_trips = 0;
  while (round_trips < ROUND_TRIPS && host_events < HOST_EVENT_BUDGET) {
    for (int i = 0; i < FLOOD_PER_EVENT; ++i)
      norvane_quic_connection_send_datagram(flood.rt, flood.conn, datagram, (int32_t)sizeof datagram);

    /* The host takes one event, slowly, and echoes what the quiet peer sends. */
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    int32_t rc = norvane_quic_next_event(host_rt, 1, &ev, payload, (int32_t)sizeof payload, &len);
    REQUIRE(rc >= 0);
    if (rc == 1) {
      ++host_events;
      if (ev.connection_id == flood.host_conn) ++flood_events;
      if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA && ev.connection_id == quiet.host_conn && len > 0)
        CHECK_INT(norvane_quic_stream_send(host_rt, ev.stream_id, payload, (int32_t)len, 0), 0);
    }
    h_pause_us(50);

    /* The quiet peer answers every echo with the next ping. */
    while ((rc = norvane_quic_next_event(quiet.rt, 0, &ev, payload, (int32_t)sizeof payload, &len)) == 1) {
      if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA && ev.stream_id == ping_stream && len > 0) {
        ++round_trips;
        CHECK_INT(norvane_quic_stream_send(quiet.rt, ping_stream, &ping, 1, 0), 0);
      }
    }
    REQUIRE(rc == 0);
  }
  fprintf(stderr, "round trips %ld with %ld host events, %ld of them from the flooding peer\n", round_trips,
          host_events, flood_events);
  CHECK_INT(round_trips, ROUND_TRIPS);
  /* The flood did fill its share: the host was taking mostly its events. */
  CHECK(flood_events > host_events / 2);

  norvane_quic_runtime_close(quiet.rt);
  norvane_quic_runtime_close(flood.rt);
  norvane_quic_runtime_close(host_rt);
  h_log_free(&quiet.log);
  h_log_free(&flood.log);
  h_log_free(&host_log);
}

int main(void) {
  test_a_flooding_peer_leaves_room_for_the_others();
  return h_finish();
}
