/* A program built against an installed norvane_quic: two endpoints in one runtime, one connects
 * to the other pinned to its PeerId, and the handshake must complete. */
#include <norvane_quic.h>
#include <stdio.h>

int main(void) {
  uint8_t seed_a[NORVANE_QUIC_SEED_LEN], seed_b[NORVANE_QUIC_SEED_LEN], id_a[NORVANE_QUIC_PEER_ID_LEN];
  if (norvane_quic_generate_seed(seed_a) != 0 || norvane_quic_generate_seed(seed_b) != 0 ||
      norvane_quic_peer_id_from_seed(seed_a, id_a, NULL) != 0)
    return 1;
  NorvaneQuicRuntime* runtime = NULL;
  if (norvane_quic_runtime_open(&runtime) != 0) return 1;

  int ok = 0;
  uint64_t a = 0, b = 0, connection = 0;
  uint16_t port = 0;
  char address[32];
  if (norvane_quic_endpoint_open(runtime, "127.0.0.1:0", seed_a, true, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0, &a,
                                 &port, NULL) == 0 &&
      norvane_quic_endpoint_open(runtime, "127.0.0.1:0", seed_b, false, NORVANE_QUIC_TRUST_ALLOW_LIST, NULL, 0, &b,
                                 NULL, NULL) == 0 &&
      snprintf(address, sizeof address, "127.0.0.1:%u", port) > 0 &&
      norvane_quic_connection_open(runtime, b, address, NULL, id_a, &connection) == 0) {
    /* Both sides report on the one queue; wait for the outbound side's report, 20 s at most. */
    for (int polls = 0; polls < 200 && !ok; ++polls) {
      NorvaneQuicEvent ev;
      uint8_t payload[256];
      if (norvane_quic_next_event(runtime, 100, &ev, payload, sizeof payload, NULL) != 1) continue;
      if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) break;
      ok = ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED && ev.connection_id == connection;
    }
  }
  norvane_quic_runtime_close(runtime);
  printf("consumer of norvane_quic %s: %s\n", NORVANE_QUIC_VERSION_STRING, ok ? "handshake complete" : "FAILED");
  return ok ? 0 : 1;
}
