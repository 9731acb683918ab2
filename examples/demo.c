/* The main job: two peers in one process on loopback, each with its own runtime, speaking only
 * through the public C interface. Pinned handshake, a datagram each way, a bidirectional echo,
 * a unidirectional transfer, then a close with a code and a reason. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvane_quic.h"

/* Must stay a multiple of CHUNK, here 128 chunks: the sender queues whole chunks, and run()
   compares the received total with this value exactly. */
#define TRANSFER_BYTES (8u * 1024u * 1024u)
#define CHUNK 65536u
#define DEADLINE_MS 20000

/* One side of the conversation. The identifiers belong with this peer's own runtime; B's
   connection is filled in by connection_open, A's from its accept event. */
typedef struct Peer {
  const char* name;
  NorvaneQuicRuntime* runtime;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t peer_id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t endpoint;
  uint16_t port;
  uint64_t connection;
} Peer;

/* Shared by both peers and overwritten by the next poll of either, so an event's payload has to be
   used before polling again. The transfer sends from a separate buffer because it polls between
   sends. */
static uint8_t payload[CHUNK];
static uint8_t outgoing[CHUNK];

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Needs room for 2 * len + 1 characters, as sprintf also writes a terminator: a 32-byte id fills
   65. */
static void hex(const uint8_t* bytes, size_t len, char* out) {
  for (size_t i = 0; i < len; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
}

/* Returns 0, the failure result of its callers, so that they can report and return in one
   statement. With a NULL peer or no runtime, just `what` is printed. */
static int fail(const Peer* peer, const char* what) {
  char text[256] = "";
  if (peer != NULL && peer->runtime != NULL) norvane_quic_last_error(peer->runtime, text, sizeof text);
  fprintf(stderr, "demo: %s%s%s\n", what, text[0] ? ": " : "", text);
  return 0;
}

/* Polls `peer` until an event of `kind` arrives (other events are handled by `seen`). */
static int wait_for(Peer* peer, uint32_t kind, NorvaneQuicEvent* event, uint32_t* len) {
  /* Events of other kinds met on the way are dropped, so callers must wait in the order in which
     the events arrive on that peer. One deadline covers the whole wait, not each poll. */
  const double deadline = now_ms() + DEADLINE_MS;
  while (now_ms() < deadline) {
    int32_t status = norvane_quic_next_event(peer->runtime, 100, event, payload, sizeof payload, len);
    /* Tested before the early-close case, so that a caller can also wait for CONNECTION_CLOSED
       itself and get success. */
    if (status == 1 && event->kind == kind) return 1;
    if (status == 1 && event->kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) {
      fprintf(stderr, "demo: %s: connection closed early: %.*s\n", peer->name, (int)*len, (const char*)payload);
      return 0;
    }
    if (status < 0) return fail(peer, "polling failed");
  }
  fprintf(stderr, "demo: %s: timed out waiting for event kind %u\n", peer->name, kind);
  return 0;
}

/* A NULL trusted_peer gives an empty allow list. Binding to port 0 lets the system choose, and the
   chosen port comes back in peer->port. */
static int open_peer(Peer* peer, const uint8_t* trusted_peer) {
  if (norvane_quic_runtime_open(&peer->runtime) != 0) return fail(NULL, "cannot open a runtime");
  if (norvane_quic_generate_seed(peer->seed) != 0 || norvane_quic_peer_id_from_seed(peer->seed, peer->peer_id, NULL) != 0)
    return fail(peer, "cannot make an identity");
  if (norvane_quic_endpoint_open(peer->runtime, "127.0.0.1:0", peer->seed, true, NORVANE_QUIC_TRUST_ALLOW_LIST,
                                 trusted_peer, trusted_peer ? 1 : 0, &peer->endpoint, &peer->port, NULL) != 0)
    return fail(peer, "cannot open an endpoint");
  return 1;
}

static int run(Peer* a, Peer* b) {
  NorvaneQuicEvent ev;
  uint32_t len = 0;
  char id_text[65];

  /* A listens and trusts nobody yet; B trusts only A. A then admits B by PeerId. */
  if (!open_peer(a, NULL)) return 0;
  hex(a->peer_id, sizeof a->peer_id, id_text);
  printf("%s: listening on 127.0.0.1:%u as %s\n", a->name, a->port, id_text);
  if (!open_peer(b, a->peer_id)) return 0;
  /* Has to come before B connects, since A's allow list is still empty at this point. */
  if (norvane_quic_endpoint_set_peer_allowed(a->runtime, a->endpoint, b->peer_id, 1) != 0)
    return fail(a, "cannot admit the peer");

  char address[32];
  snprintf(address, sizeof address, "127.0.0.1:%u", a->port);
  if (norvane_quic_connection_open(b->runtime, b->endpoint, address, NULL, a->peer_id, &b->connection) != 0)
    return fail(b, "cannot start the connection");
  /* The two waits poll different runtimes, so waiting on B first does not use up A's accept event. */
  if (!wait_for(b, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED, &ev, &len)) return 0;
  hex(ev.peer_id, sizeof ev.peer_id, id_text);
  printf("%s: connected, peer verified as %s (key %u bytes)\n", b->name, id_text, len);
  if (!wait_for(a, NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, &ev, &len)) return 0;
  a->connection = ev.connection_id;
  hex(ev.peer_id, sizeof ev.peer_id, id_text);
  printf("%s: accepted %s\n", a->name, id_text);

  /* A datagram each way. */
  int32_t max_datagram = 0;
  norvane_quic_connection_max_datagram_size(b->runtime, b->connection, &max_datagram);
  if (norvane_quic_connection_send_datagram(b->runtime, b->connection, (const uint8_t*)"ping", 4) != 0)
    return fail(b, "cannot send a datagram");
  if (!wait_for(a, NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, &ev, &len)) return 0;
  printf("%s: datagram \"%.*s\" (limit %d bytes)\n", a->name, (int)len, (const char*)payload, max_datagram);
  if (norvane_quic_connection_send_datagram(a->runtime, a->connection, (const uint8_t*)"pong", 4) != 0)
    return fail(a, "cannot send a datagram");
  if (!wait_for(b, NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, &ev, &len)) return 0;
  printf("%s: datagram \"%.*s\"\n", b->name, (int)len, (const char*)payload);

  /* A bidirectional echo: B writes, A echoes what it reads and finishes. */
  static const char greeting[] = "hello over a verified stream";
  uint64_t stream = 0;
  if (norvane_quic_stream_open(b->runtime, b->connection, 1, &stream) != 0) return fail(b, "cannot open a stream");
  /* Leaves out the terminating zero, so 28 bytes are sent; the last argument finishes B's side
     with this one write. */
  if (norvane_quic_stream_send(b->runtime, stream, (const uint8_t*)greeting, sizeof greeting - 1, 1) != 0)
    return fail(b, "cannot send");
  if (!wait_for(a, NORVANE_QUIC_EVENT_STREAM_OPENED, &ev, &len)) return 0;
  const uint64_t echo = ev.stream_id;
  for (;;) {
    if (!wait_for(a, NORVANE_QUIC_EVENT_STREAM_DATA, &ev, &len)) return 0;
    const int fin = (ev.flags & NORVANE_QUIC_FLAG_FIN) != 0;
    /* Passing the finish flag on is what ends B's loop below. An empty final chunk still has to be
       sent, as it may carry nothing but that flag. */
    if (norvane_quic_stream_send(a->runtime, echo, payload, (int32_t)len, fin) != 0) return fail(a, "cannot echo");
    if (fin) break;
  }
  /* Adds up lengths only; the contents of the echo are not compared. */
  size_t echoed = 0;
  for (;;) {
    if (!wait_for(b, NORVANE_QUIC_EVENT_STREAM_DATA, &ev, &len)) return 0;
    echoed += len;
    if (ev.flags & NORVANE_QUIC_FLAG_FIN) break;
  }
  printf("%s: echo of %zu bytes came back\n", b->name, echoed);

  /* A unidirectional transfer from B to A. */
  if (norvane_quic_stream_open(b->runtime, b->connection, 0, &stream) != 0) return fail(b, "cannot open a stream");
  for (size_t i = 0; i < sizeof outgoing; ++i) outgoing[i] = (uint8_t)i;
  const double start = now_ms();
  size_t queued = 0, received = 0;
  int finished = 0;
  /* One thread plays both sides: it queues chunks until the send queue is full, then polls A for
     one event, so neither side waits for the other to complete. */
  while (!finished) {
    while (queued < TRANSFER_BYTES) {
      /* The finish flag goes with the last chunk: at queued = 8323072, adding 65536 reaches
         8388608, which is TRANSFER_BYTES. */
      int32_t status = norvane_quic_stream_send(b->runtime, stream, outgoing, CHUNK, queued + CHUNK >= TRANSFER_BYTES);
      /* The queue is full and `queued` stays as it was, so the same chunk is offered again after A
         has been polled. */
      if (status == -3) break;
      if (status != 0) return fail(b, "cannot send");
      queued += CHUNK;
    }
    int32_t status = norvane_quic_next_event(a->runtime, 10, &ev, payload, sizeof payload, &len);
    if (status == 1 && ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) {
      received += len;
      /* The loop ends on the finish flag, not on a byte count, so a short transfer shows up in the
         final comparison. */
      finished = (ev.flags & NORVANE_QUIC_FLAG_FIN) != 0;
    } else if (status < 0) {
      return fail(a, "polling failed");
    }
    if (now_ms() - start > DEADLINE_MS) return fail(NULL, "transfer timed out");
  }
  const double seconds = (now_ms() - start) / 1e3;
  printf("%s: received %zu of %u bytes on a unidirectional stream (%.0f MB/s)\n", a->name, received,
         TRANSFER_BYTES, received / seconds / 1e6);

  /* B closes with a code and a reason; A is told both. */
  norvane_quic_connection_close(b->runtime, b->connection, 42, "demo finished");
  if (!wait_for(b, NORVANE_QUIC_EVENT_CONNECTION_CLOSED, &ev, &len)) return 0;
  const double deadline = now_ms() + DEADLINE_MS;
  while (now_ms() < deadline) {
    /* Other events still pending on A, such as those of the streams, are passed over until the
       close arrives. */
    if (norvane_quic_next_event(a->runtime, 100, &ev, payload, sizeof payload, &len) == 1 &&
        ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) {
      printf("%s: connection closed by the peer: code %llu, reason \"%.*s\"\n", a->name,
             (unsigned long long)ev.code, (int)len, (const char*)payload);
      /* Success needs the full transfer, an echo of the right length and B's close code as A
         received it. */
      return received == TRANSFER_BYTES && echoed == sizeof greeting - 1 && ev.code == 42;
    }
  }
  return fail(NULL, "the close did not reach the peer");
}

int main(void) {
  Peer a = {.name = "A"}, b = {.name = "B"};
  const int ok = run(&a, &b);
  norvane_quic_runtime_close(b.runtime);
  norvane_quic_runtime_close(a.runtime);
  printf("%s\n", ok ? "demo complete" : "demo FAILED");
  return ok ? 0 : 1;
}
