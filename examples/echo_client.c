/* Echo client: connects to an echo server pinned to its PeerId, sends a message on a
 * bidirectional stream, checks that the same bytes come back, closes and exits 0.
 *
 *   echo_client ADDR PEER_ID_HEX [MESSAGE]      e.g. echo_client 127.0.0.1:4433 5f3a... hello */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "norvane_quic.h"

#define DEADLINE_MS 10000

/* State of the single connection. `payload` holds the data of the latest event and is overwritten
   by the next poll. */
typedef struct Client {
  NorvaneQuicRuntime* runtime;
  uint64_t connection;
  uint8_t payload[65536];
} Client;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Returns 0 to 15, or -1 for a character that is not a hex digit, which parse_peer_id turns into a
   rejected id. */
static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Checking the exact length first keeps the pair reads inside the string. Each pair makes one
   byte, so "5f" becomes 5 << 4 | 15 = 95. On a bad digit, `out` may already be partly written. */
static int parse_peer_id(const char* text, uint8_t* out) {
  if (strlen(text) != 2 * NORVANE_QUIC_PEER_ID_LEN) return 0;
  for (size_t i = 0; i < NORVANE_QUIC_PEER_ID_LEN; ++i) {
    const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = (uint8_t)(high << 4 | low);
  }
  return 1;
}

/* Returns 0 so that callers can report and fail in one statement; the library's error text is
   added once a runtime exists. */
static int fail(Client* client, const char* what) {
  char text[256] = "";
  if (client->runtime != NULL) norvane_quic_last_error(client->runtime, text, sizeof text);
  fprintf(stderr, "echo_client: %s%s%s\n", what, text[0] ? ": " : "", text);
  return 0;
}

/* Waits for an event of `kind`; a ConnectionClosed on the way ends the wait with its reason. */
static int wait_for(Client* client, uint32_t kind, NorvaneQuicEvent* ev) {
  /* The deadline spans all polls of this wait. Events of other kinds are dropped, so waits must
     follow the order of arrival. */
  const double deadline = now_ms() + DEADLINE_MS;
  while (now_ms() < deadline) {
    uint32_t len = 0;
    const int32_t status =
        norvane_quic_next_event(client->runtime, 100, ev, client->payload, sizeof client->payload, &len);
    if (status == NORVANE_QUIC_EVENT_DELIVERED && ev->kind == kind) return 1;
    if (status == NORVANE_QUIC_EVENT_DELIVERED && ev->kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) {
      fprintf(stderr, "echo_client: connection closed: %.*s\n", (int)len, (const char*)client->payload);
      return 0;
    }
    /* A payload that does not fit ends the wait like a failure instead of being polled for again. */
    if (status < 0 || status == NORVANE_QUIC_BUFFER_TOO_SMALL) return fail(client, "polling failed");
  }
  fprintf(stderr, "echo_client: timed out waiting for event kind %u\n", kind);
  return 0;
}

static int run(Client* client, const char* address, const uint8_t* server_id, const char* message) {
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  if (norvane_quic_generate_seed(seed) != 0) return fail(client, "cannot make a seed");
  if (norvane_quic_runtime_open(&client->runtime) != 0) return fail(client, "cannot open a runtime");

  /* Outbound only; the pinned PeerId of connection_open decides whom to trust. */
  uint64_t endpoint = 0;
  const int32_t opened = norvane_quic_endpoint_open(client->runtime, NULL, seed, false, NORVANE_QUIC_TRUST_ALLOW_LIST,
                                                    NULL, 0, &endpoint, NULL, NULL);
  memset(seed, 0, sizeof seed);
  if (opened != 0) return fail(client, "cannot open an endpoint");
  if (norvane_quic_connection_open(client->runtime, endpoint, address, NULL, server_id, &client->connection) != 0)
    return fail(client, "cannot connect");

  NorvaneQuicEvent ev;
  if (!wait_for(client, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED, &ev)) return 0;

  uint64_t stream = 0;
  const size_t message_len = strlen(message);
  if (norvane_quic_stream_open(client->runtime, client->connection, 1, &stream) != 0)
    return fail(client, "cannot open a stream");
  /* The final 1 finishes the client's side with this write, so an empty message is sent as a bare
     finish. main's limit of 4096 keeps the length within int32_t. */
  if (norvane_quic_stream_send(client->runtime, stream, (const uint8_t*)message, (int32_t)message_len, 1) != 0)
    return fail(client, "cannot send");

  /* Collect the echo until the server finishes its side. */
  char echoed[4096];
  size_t echoed_len = 0;
  for (;;) {
    if (!wait_for(client, NORVANE_QUIC_EVENT_STREAM_DATA, &ev)) return 0;
    /* Checked before the copy so that a peer sending too much cannot overrun the buffer: with 4000
       bytes held, 200 more make 4200 and stop the run. A correct echo fits, as main caps the
       message at the same size. */
    if (echoed_len + ev.payload_len > sizeof echoed) return fail(client, "echo longer than the message");
    memcpy(echoed + echoed_len, client->payload, ev.payload_len);
    echoed_len += ev.payload_len;
    /* The finish flag is looked at after the copy, because the last chunk can carry data too. */
    if (ev.flags & NORVANE_QUIC_FLAG_FIN) break;
  }
  /* Lengths are compared first, so memcmp reads just bytes that were received. */
  if (echoed_len != message_len || memcmp(echoed, message, message_len) != 0)
    return fail(client, "the echo differs from the message");
  /* The buffer has no terminator, hence the explicit length. */
  printf("%.*s\n", (int)echoed_len, echoed);

  norvane_quic_connection_close(client->runtime, client->connection, 0, "echo checked");
  return 1;
}

int main(int argc, char** argv) {
  uint8_t server_id[NORVANE_QUIC_PEER_ID_LEN];
  /* The argument count is tested first, so argv[2] exists when it is parsed. Usage errors exit
     with 2, a failed run with 1. */
  if (argc < 3 || argc > 4 || !parse_peer_id(argv[2], server_id)) {
    fprintf(stderr, "usage: echo_client ADDR PEER_ID_HEX [MESSAGE]\n");
    return 2;
  }
  const char* message = argc > 3 ? argv[3] : "hello from the echo client";
  if (strlen(message) > 4096) {
    fprintf(stderr, "echo_client: the message is limited to 4096 bytes\n");
    return 2;
  }
  /* A NULL runtime tells fail() that there is no library error to fetch yet, as when making the
     seed fails. */
  Client client = {.runtime = NULL};
  const int ok = run(&client, argv[1], server_id, message);
  norvane_quic_runtime_close(client.runtime);
  return ok ? 0 : 1;
}
