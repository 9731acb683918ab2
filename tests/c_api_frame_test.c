/* The runtime frame seen from C: record layout, argument rules, polling, identities. */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvane_quic.h"

/* Checked at compile time, so a layout change stops the build instead of corrupting callers that
   rely on these offsets. The fields leave no padding: two 4-byte fields, four 8-byte ones, two
   more of 4 bytes and the 32-byte peer_id, which starts at 48 and ends at 80. */
_Static_assert(sizeof(NorvaneQuicEvent) == 80, "event record is 80 bytes");
_Static_assert(_Alignof(NorvaneQuicEvent) == 8, "event record is 8-aligned");
_Static_assert(offsetof(NorvaneQuicEvent, kind) == 0, "kind");
_Static_assert(offsetof(NorvaneQuicEvent, flags) == 4, "flags");
_Static_assert(offsetof(NorvaneQuicEvent, endpoint_id) == 8, "endpoint_id");
_Static_assert(offsetof(NorvaneQuicEvent, connection_id) == 16, "connection_id");
_Static_assert(offsetof(NorvaneQuicEvent, stream_id) == 24, "stream_id");
_Static_assert(offsetof(NorvaneQuicEvent, code) == 32, "code");
_Static_assert(offsetof(NorvaneQuicEvent, payload_len) == 40, "payload_len");
_Static_assert(offsetof(NorvaneQuicEvent, reserved) == 44, "reserved");
_Static_assert(offsetof(NorvaneQuicEvent, peer_id) == 48, "peer_id");
_Static_assert(sizeof(((NorvaneQuicEvent*)0)->peer_id) == 32, "peer_id size");

/* A failed CHECK only adds to this count and the test runs on; main turns a nonzero count into
   exit status 1. */
static int failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The monotonic clock is not moved by changes to the wall time, so the difference of two readings
   is a true duration. A reading of 2 s and 500000000 ns gives 2500.0. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void test_runtime_and_polling(void) {
  CHECK(norvane_quic_runtime_open(NULL) == -1);
  norvane_quic_runtime_close(NULL);

  NorvaneQuicRuntime* rt = (NorvaneQuicRuntime*)0x1;
  CHECK(norvane_quic_runtime_open(&rt) == 0);
  CHECK(rt != NULL);

  char text[64];
  /* The filler makes sure that a terminator found in text[0] was written by the call. A capacity
     of 1 has room for nothing else. */
  memset(text, 'x', sizeof text);
  CHECK(norvane_quic_last_error(rt, text, 1) == 0);
  CHECK(text[0] == '\0');
  CHECK(norvane_quic_last_error(rt, text, sizeof text) == 0);
  CHECK(norvane_quic_last_error(rt, text, 0) == -1);
  CHECK(norvane_quic_last_error(rt, text, -5) == -1);
  CHECK(norvane_quic_last_error(rt, NULL, 10) == -1);
  CHECK(norvane_quic_last_error(NULL, text, 10) == -1);

  NorvaneQuicEvent ev;
  uint8_t buf[16];
  /* A marker value: the calls refused for a null event or a negative capacity must leave it at 77. */
  uint32_t len = 77;
  CHECK(norvane_quic_next_event(rt, 0, NULL, buf, sizeof buf, &len) == -1);
  CHECK(len == 77);
  CHECK(norvane_quic_next_event(rt, 0, &ev, buf, -1, &len) == -1);
  CHECK(len == 77);
  CHECK(norvane_quic_next_event(rt, 0, &ev, NULL, 4, &len) == -1);
  CHECK(norvane_quic_next_event(NULL, 0, &ev, buf, 4, &len) == -1);
  /* A null buffer is accepted when its capacity is 0. No event is waiting, so the call returns 0
     and overwrites the 77 with 0. */
  CHECK(norvane_quic_next_event(rt, 0, &ev, NULL, 0, &len) == 0);
  CHECK(len == 0);

  double start = now_ms();
  /* The length pointer may be null. The lower bound of 45 ms allows for a little timer slack below
     50, the upper one for a busy machine. */
  CHECK(norvane_quic_next_event(rt, 50, &ev, buf, sizeof buf, NULL) == 0);
  double waited = now_ms() - start;
  CHECK(waited >= 45 && waited < 2000);

  norvane_quic_runtime_close(rt);
}

static void test_identity(void) {
  uint8_t a[32], b[32];
  CHECK(norvane_quic_generate_seed(NULL) == -1);
  CHECK(norvane_quic_generate_seed(a) == 0);
  CHECK(norvane_quic_generate_seed(b) == 0);
  CHECK(memcmp(a, b, 32) != 0);

  static const uint8_t header[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  uint8_t zero_seed[32] = {0};
  uint8_t id1[32], id2[32], spki1[44], spki2[44];
  memset(spki2, 0xee, sizeof spki2);
  CHECK(norvane_quic_peer_id_from_seed(zero_seed, id1, spki1) == 0);
  CHECK(memcmp(spki1, header, sizeof header) == 0);
  CHECK(norvane_quic_peer_id_from_seed(zero_seed, id2, NULL) == 0);
  CHECK(memcmp(id1, id2, 32) == 0);
  CHECK(norvane_quic_peer_id_from_seed(a, id2, spki2) == 0);
  CHECK(memcmp(id1, id2, 32) != 0);

  /* The pattern shows whether a call refused for its null seed wrote to the output anyway. */
  uint8_t untouched[32];
  memset(untouched, 0x5a, sizeof untouched);
  CHECK(norvane_quic_peer_id_from_seed(NULL, untouched, NULL) == -1);
  CHECK(norvane_quic_peer_id_from_seed(a, NULL, spki2) == -1);
  for (int i = 0; i < 32; ++i) CHECK(untouched[i] == 0x5a);
}

int main(void) {
  test_runtime_and_polling();
  test_identity();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("ok");
  return 0;
}
