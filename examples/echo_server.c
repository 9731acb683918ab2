/* Echo server: admits any Ed25519 peer and sends every stream's bytes back on the same stream.
 * On startup it prints one line "peer-id <hex> port <n>" on stdout so that a client can pin it;
 * it runs until SIGINT or SIGTERM.
 *
 *   echo_server [BIND_ADDR]        (default 127.0.0.1:0, a port chosen by the system) */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "norvane_quic.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static void hex(const uint8_t* bytes, size_t len, char* out) {
  for (size_t i = 0; i < len; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
}

static int fail(NorvaneQuicRuntime* runtime, const char* what) {
  char text[256] = "";
  if (runtime != NULL) norvane_quic_last_error(runtime, text, sizeof text);
  fprintf(stderr, "echo_server: %s%s%s\n", what, text[0] ? ": " : "", text);
  return 1;
}

/* Sends one chunk back. A full send queue (-3) drains as the transport sends, so wait briefly
 * and retry; any other failure means the stream is gone and the chunk is dropped. */
static void echo(NorvaneQuicRuntime* runtime, uint64_t stream, const uint8_t* data, uint32_t len, int fin) {
  const struct timespec pause = {0, 1000000};
  while (!stop_requested) {
    const int32_t status = norvane_quic_stream_send(runtime, stream, data, (int32_t)len, fin);
    if (status != NORVANE_QUIC_ERR_QUEUE_FULL) return;
    nanosleep(&pause, NULL);
  }
}

static void handle(NorvaneQuicRuntime* runtime, const NorvaneQuicEvent* ev, const uint8_t* payload) {
  char id_text[2 * NORVANE_QUIC_PEER_ID_LEN + 1];
  switch (ev->kind) {
    case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
      hex(ev->peer_id, sizeof ev->peer_id, id_text);
      fprintf(stderr, "echo_server: connection %llu from %s\n", (unsigned long long)ev->connection_id, id_text);
      break;
    case NORVANE_QUIC_EVENT_STREAM_DATA:
      echo(runtime, ev->stream_id, payload, ev->payload_len, (ev->flags & NORVANE_QUIC_FLAG_FIN) != 0);
      break;
    case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
      fprintf(stderr, "echo_server: connection %llu closed: code %llu, reason \"%.*s\"\n",
              (unsigned long long)ev->connection_id, (unsigned long long)ev->code, (int)ev->payload_len,
              (const char*)payload);
      break;
    default:
      break;
  }
}

int main(int argc, char** argv) {
  const char* bind_addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  uint8_t seed[NORVANE_QUIC_SEED_LEN], peer_id[NORVANE_QUIC_PEER_ID_LEN];
  if (norvane_quic_generate_seed(seed) != 0 || norvane_quic_peer_id_from_seed(seed, peer_id, NULL) != 0)
    return fail(NULL, "cannot make an identity");

  NorvaneQuicRuntime* runtime = NULL;
  if (norvane_quic_runtime_open(&runtime) != 0) return fail(NULL, "cannot open a runtime");
  uint64_t endpoint = 0;
  uint16_t port = 0;
  if (norvane_quic_endpoint_open(runtime, bind_addr, seed, true, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0, &endpoint,
                                 &port, NULL) != 0) {
    const int status = fail(runtime, "cannot open the endpoint");
    norvane_quic_runtime_close(runtime);
    return status;
  }
  memset(seed, 0, sizeof seed);

  char id_text[2 * NORVANE_QUIC_PEER_ID_LEN + 1];
  hex(peer_id, sizeof peer_id, id_text);
  printf("peer-id %s port %u\n", id_text, port);
  fflush(stdout);

  /* Payloads are at most 65536 bytes (stream chunks), so one buffer of that size always fits. */
  static uint8_t payload[65536];
  int status = 0;
  while (!stop_requested) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    const int32_t polled = norvane_quic_next_event(runtime, 200, &ev, payload, sizeof payload, &len);
    if (polled == NORVANE_QUIC_EVENT_DELIVERED) {
      handle(runtime, &ev, payload);
    } else if (polled != 0) { /* a failure, or a payload larger than any this program expects */
      status = fail(runtime, "polling failed");
      break;
    }
  }
  norvane_quic_runtime_close(runtime);
  return status;
}
