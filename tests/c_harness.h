/* Shared helpers of the C interface tests: checks, identities, endpoints on loopback, and an
 * event log that records everything one runtime delivers and checks the delivery rules that
 * hold for every event (record fields, order per connection and per stream).
 *
 * Include this header first: it selects the POSIX interfaces the tests use. */
#ifndef NQ_TEST_C_HARNESS_H
#define NQ_TEST_C_HARNESS_H

#ifndef _POSIX_C_SOURCE
/* Feature-test macros count only if they are defined before the first system header, so this block
   has to stay above the includes. It makes clock_gettime and nanosleep visible even when the
   compiler runs in a strict C mode. */
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvane_quic.h"

/* Every wait of the tests ends by this deadline. */
#define H_TIMEOUT_MS 10000

/* Failed checks are added up here and turned into the exit status by h_finish. Being static, the
   counter is separate in each translation unit that includes this header, so h_finish sees only
   the failures of its own unit. */
static int h_failures = 0;

/* Counts a failure and carries on with the test. The do/while wrapper makes the macro a single
   statement, so it can stand unbraced after an if. */
#define CHECK(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* Both arguments are copied into locals first, so a call passed as an argument runs once although
   its value is compared and printed. */
#define CHECK_INT(actual, expected)                                               \
  do {                                                                            \
    long long h_a_ = (long long)(actual), h_e_ = (long long)(expected);           \
    if (h_a_ != h_e_) {                                                           \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__,   \
              #actual, h_a_, h_e_);                                               \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* The unsigned variant for 64-bit identifiers and codes: values above the signed range would be
   printed as negative numbers by CHECK_INT. */
#define CHECK_U64(actual, expected)                                               \
  do {                                                                            \
    unsigned long long h_a_ = (unsigned long long)(actual);                       \
    unsigned long long h_e_ = (unsigned long long)(expected);                     \
    if (h_a_ != h_e_) {                                                           \
      fprintf(stderr, "%s:%d: %s is %llu, expected %llu\n", __FILE__, __LINE__,   \
              #actual, h_a_, h_e_);                                               \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* Both arguments must be non-null, NUL-terminated strings, because they go straight to strcmp. */
#define CHECK_STR(actual, expected)                                               \
  do {                                                                            \
    const char* h_a_ = (actual);                                                  \
    const char* h_e_ = (expected);                                                \
    if (strcmp(h_a_, h_e_) != 0) {                                                \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__,         \
              __LINE__, #actual, h_a_, h_e_);                                     \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* Only the length of the prefix is compared, so an empty prefix matches any text. */
#define CHECK_PREFIX(actual, prefix)                                              \
  do {                                                                            \
    const char* h_a_ = (actual);                                                  \
    const char* h_p_ = (prefix);                                                  \
    if (strncmp(h_a_, h_p_, strlen(h_p_)) != 0) {                                 \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected it to begin with \"%s\"\n",  \
              __FILE__, __LINE__, #actual, h_a_, h_p_);                           \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* Like CHECK, but leaves the current test function when the condition does not hold. */
#define REQUIRE(cond)                                                             \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: required: %s\n", __FILE__, __LINE__, #cond);        \
      ++h_failures;                                                               \
      return;                                                                     \
    }                                                                             \
  } while (0)

/* Meant as the value main returns. It yields 1 whatever the count is, because an exit status keeps
   only its low 8 bits and a count of 256 would read as success. */
static inline int h_finish(void) {
  if (h_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", h_failures);
    return 1;
  }
  puts("ok");
  return 0;
}

/* The monotonic clock is unaffected by changes of the wall-clock time, so deadlines computed from
   it stay put. Its zero point is arbitrary; only differences between two readings mean something. */
static inline double h_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* Short pause used only to pace a sender; never to wait for a result. */
static inline void h_pause_us(long us) {
  /* tv_nsec must stay below one second, hence the split: 1500000 us becomes 1 s plus 500000 * 1000
     = 500000000 ns. */
  struct timespec ts;
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = (us % 1000000) * 1000;
  nanosleep(&ts, NULL);
}

/* Ends the process if the runtime cannot be opened, so callers use the result without testing it. */
static inline NorvaneQuicRuntime* h_runtime(void) {
  NorvaneQuicRuntime* rt = NULL;
  int32_t rc = norvane_quic_runtime_open(&rt);
  CHECK_INT(rc, 0);
  if (rc != 0) {
    fprintf(stderr, "cannot open a runtime; giving up\n");
    exit(1);
  }
  return rt;
}

/* The runtime's last-error text, copied into a buffer of the caller. */
static inline const char* h_last_error(NorvaneQuicRuntime* rt, char* buf, int32_t cap) {
  /* A negative status is replaced by a placeholder text in the same buffer, so the result can go
     directly into a message. */
  int32_t n = norvane_quic_last_error(rt, buf, cap);
  if (n < 0) {
    snprintf(buf, (size_t)cap, "<last_error failed: %d>", (int)n);
  }
  return buf;
}

/* The compound literal gives each use its own zeroed buffer, which lives until the end of the
   enclosing block. The text must not be kept beyond that block. A function could not supply such a
   buffer itself, since its locals end when it returns. */
#define H_LAST_ERROR(rt) h_last_error((rt), (char[512]){0}, 512)

/* --- Identities and endpoints ------------------------------------------------------ */

typedef struct HPeer {
  /* The seed is the root of the identity: h_identity derives id and spki from it, and
     h_open_endpoint passes it to the library. */
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint8_t spki[NORVANE_QUIC_SPKI_LEN];
  /* Set by h_open_endpoint on success only. Nothing in this header puts it back to 0 when the
     endpoint closes. */
  uint64_t ep;     /* endpoint identifier, 0 while not open */
  uint16_t port;   /* bound UDP port */
  char addr[32];   /* "127.0.0.1:<port>" */
} HPeer;

/* Clears the whole record first, so ep, port and addr of an earlier use are lost. Call it before
   h_open_endpoint, not after. */
static inline void h_identity(HPeer* p) {
  memset(p, 0, sizeof *p);
  CHECK_INT(norvane_quic_generate_seed(p->seed), 0);
  CHECK_INT(norvane_quic_peer_id_from_seed(p->seed, p->id, p->spki), 0);
}

/* Opens an endpoint for p on 127.0.0.1 with a system-chosen port; returns the status. */
static inline int32_t h_open_endpoint(NorvaneQuicRuntime* rt, HPeer* p, bool accept_inbound,
                                      uint32_t trust_mode, const uint8_t* allowed, int32_t allowed_count,
                                      const char* alpn) {
  /* The library writes into locals, and p is changed only after success; a failed open leaves ep,
     port and addr as they were. */
  uint64_t ep = 0;
  uint16_t port = 0;
  int32_t rc = norvane_quic_endpoint_open(rt, "127.0.0.1:0", p->seed, accept_inbound, trust_mode, allowed,
                                          allowed_count, &ep, &port, alpn);
  if (rc == 0) {
    p->ep = ep;
    p->port = port;
    snprintf(p->addr, sizeof p->addr, "127.0.0.1:%u", (unsigned)port);
  } else {
    fprintf(stderr, "endpoint_open failed: %d (%s)\n", (int)rc, H_LAST_ERROR(rt));
  }
  return rc;
}

/* A fresh identity with a listening endpoint that admits any Ed25519 peer. */
static inline bool h_listener(NorvaneQuicRuntime* rt, HPeer* p) {
  h_identity(p);
  /* A port of 0 counts as failure too, because h_connect_pair dials the address text built from
     this port. */
  return h_open_endpoint(rt, p, true, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0, NULL) == 0 && p->port != 0;
}

/* A fresh identity with an outbound-only endpoint that admits any Ed25519 peer. */
static inline bool h_client(NorvaneQuicRuntime* rt, HPeer* p) {
  h_identity(p);
  return h_open_endpoint(rt, p, false, NORVANE_QUIC_TRUST_ANY_ED25519, NULL, 0, NULL) == 0 && p->port != 0;
}

/* --- Event log --------------------------------------------------------------------- */

typedef struct HEvent {
  /* A plain copy of the delivered record. The payload bytes are kept separately because the
     receive buffer is reused by the next poll. */
  NorvaneQuicEvent ev;
  uint8_t* payload; /* ev.payload_len bytes, NULL when empty */
} HEvent;

/* A growing array used as a set of identifiers. Lookup is linear. */
typedef struct HIdList {
  uint64_t* ids;
  size_t count, cap;
} HIdList;

/* Owns the recorded events, the receive buffer and the identifier sets, which h_log_free releases.
   The runtime is only referenced and has to be closed separately. */
typedef struct HLog {
  NorvaneQuicRuntime* rt;
  HEvent** items; /* each event allocated on its own, so pointers to it stay valid */
  size_t count, cap;
  /* Receive buffer handed to the library; it holds one payload at a time and may move when h_poll
     enlarges it. */
  uint8_t* buf;
  size_t buf_cap;
  /* What the order checks remember. */
  HIdList conns_seen, conns_closed, streams_closed, streams_finished, endpoints_closed;
} HLog;

static inline bool h_ids_has(const HIdList* l, uint64_t id) {
  for (size_t i = 0; i < l->count; ++i) {
    if (l->ids[i] == id) return true;
  }
  return false;
}

/* Adding an identifier twice has no effect, which lets h_check_event add the connection on each of
   its events. */
static inline void h_ids_add(HIdList* l, uint64_t id) {
  if (h_ids_has(l, id)) return;
  if (l->count == l->cap) {
    /* Capacity goes 0, 64, 128, 256 and so on; the test for 0 is needed because doubling would
       never leave it. */
    l->cap = l->cap ? l->cap * 2 : 64;
    l->ids = (uint64_t*)realloc(l->ids, l->cap * sizeof *l->ids);
  }
  l->ids[l->count++] = id;
}

static inline void h_log_init(HLog* log, NorvaneQuicRuntime* rt) {
  memset(log, 0, sizeof *log);
  log->rt = rt;
  /* Smaller than the 65536 bytes h_check_event allows in one StreamData event, so larger payloads
     depend on the growth step in h_poll. */
  log->buf_cap = 1024;
  log->buf = (uint8_t*)malloc(log->buf_cap);
}

/* Invalidates every HEvent pointer the wait functions have returned. Empty events have a NULL
   payload, which free accepts, and the final memset leaves no dangling pointers in the log. */
static inline void h_log_free(HLog* log) {
  for (size_t i = 0; i < log->count; ++i) {
    free(log->items[i]->payload);
    free(log->items[i]);
  }
  free(log->items);
  free(log->buf);
  free(log->conns_seen.ids);
  free(log->conns_closed.ids);
  free(log->streams_closed.ids);
  free(log->streams_finished.ids);
  free(log->endpoints_closed.ids);
  memset(log, 0, sizeof *log);
}

static inline bool h_all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

/* The casts match the arguments to the format string, whatever types underlie the fixed-width
   fields. */
static inline void h_report_event(const char* what, const NorvaneQuicEvent* e) {
  fprintf(stderr,
          "  %s: kind %u flags %u endpoint %llu connection %llu stream %llu code %llu len %u reserved %u\n", what,
          (unsigned)e->kind, (unsigned)e->flags, (unsigned long long)e->endpoint_id,
          (unsigned long long)e->connection_id, (unsigned long long)e->stream_id, (unsigned long long)e->code,
          (unsigned)e->payload_len, (unsigned)e->reserved);
}

/* Prints the whole event with the broken rule, then continues, so one event can report several
   broken rules. */
#define H_EVENT_CHECK(cond, e)                                                    \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: event rule broken: %s\n", __FILE__, __LINE__, #cond); \
      h_report_event("event", (e));                                               \
      ++h_failures;                                                               \
    }                                                                             \
  } while (0)

/* The rules every delivered event obeys, whatever the test does. */
static inline void h_check_event(HLog* log, const NorvaneQuicEvent* e, uint32_t reported_len) {
  /* An event is first tested against what the log remembers of earlier events, and only at the end
     of the function is it remembered itself. Keep that order: an event recorded too soon would
     break its own rule. */
  H_EVENT_CHECK(e->kind >= 1 && e->kind <= 8, e);
  H_EVENT_CHECK(e->reserved == 0, e);
  /* The length is delivered twice, in the record and through next_event's separate output, and the
     two must agree. */
  H_EVENT_CHECK(e->payload_len == reported_len, e);
  H_EVENT_CHECK(e->endpoint_id != 0, e);
  /* EndpointClosed must be the last event of its endpoint; a second one fails here as well. */
  H_EVENT_CHECK(!h_ids_has(&log->endpoints_closed, e->endpoint_id), e);
  switch (e->kind) {
    case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
    case NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED:
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id == 0 && e->code == 0 && e->flags == 0, e);
      /* Both events carry the peer's SPKI as payload, next to a peer_id that must not be all zero. */
      H_EVENT_CHECK(e->payload_len == NORVANE_QUIC_SPKI_LEN, e);
      H_EVENT_CHECK(!h_all_zero(e->peer_id, sizeof e->peer_id), e);
      /* Accepted/Established comes before every other event of its connection. */
      H_EVENT_CHECK(!h_ids_has(&log->conns_seen, e->connection_id), e);
      break;
    case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
      /* The code is not required to be 0 here, since it carries the close code; its upper bound is
         tested further down. The payload length is left open as well. */
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id == 0 && e->flags == 0, e);
      break;
    case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id == 0 && e->code == 0 && e->flags == 0, e);
      break;
    case NORVANE_QUIC_EVENT_STREAM_OPENED:
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id != 0 && e->code == 0, e);
      /* The unidirectional flag is the only one permitted on this event. */
      H_EVENT_CHECK(e->flags == 0 || e->flags == NORVANE_QUIC_FLAG_UNIDIRECTIONAL, e);
      H_EVENT_CHECK(e->payload_len == 0, e);
      break;
    case NORVANE_QUIC_EVENT_STREAM_DATA:
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id != 0 && e->code == 0, e);
      H_EVENT_CHECK(e->flags == 0 || e->flags == NORVANE_QUIC_FLAG_FIN, e);
      H_EVENT_CHECK(e->payload_len <= 65536, e);
      /* The end of a stream is an event of its own: five bytes followed by the end arrive as flags
         0 with length 5, then Fin with length 0. Data together with Fin, or an empty event without
         Fin, breaks the rule. */
      H_EVENT_CHECK(e->flags == 0 ? e->payload_len > 0 : e->payload_len == 0, e);
      /* Looks up the stream identifier alone, without its connection, so identifiers must not
         repeat among the streams of one log. A second Fin fails here too. */
      H_EVENT_CHECK(!h_ids_has(&log->streams_finished, e->stream_id), e);
      break;
    case NORVANE_QUIC_EVENT_STREAM_CLOSED:
      H_EVENT_CHECK(e->connection_id != 0 && e->stream_id != 0 && e->flags == 0, e);
      H_EVENT_CHECK(e->payload_len == 0, e);
      break;
    case NORVANE_QUIC_EVENT_ENDPOINT_CLOSED:
      H_EVENT_CHECK(e->connection_id == 0 && e->stream_id == 0 && e->code == 0 && e->flags == 0, e);
      H_EVENT_CHECK(e->payload_len == 0, e);
      break;
    default:
      break;
  }
  /* Depends on the numeric order of the kinds: from DATAGRAM_RECEIVED upwards, peer_id has to be
     all zero. */
  if (e->kind >= NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED) {
    H_EVENT_CHECK(h_all_zero(e->peer_id, sizeof e->peer_id), e);
  }
  /* Close codes are QUIC variable-length integers. */
  H_EVENT_CHECK(e->code <= NORVANE_QUIC_MAX_CLOSE_CODE, e);
  /* EndpointClosed has connection 0 and skips this block, so 0 never enters the sets. */
  if (e->connection_id != 0) {
    /* Nothing of a connection after its ConnectionClosed, nothing of a stream after its StreamClosed. */
    H_EVENT_CHECK(!h_ids_has(&log->conns_closed, e->connection_id), e);
    if (e->stream_id != 0) H_EVENT_CHECK(!h_ids_has(&log->streams_closed, e->stream_id), e);
    h_ids_add(&log->conns_seen, e->connection_id);
  }
  /* Remembered after the checks, so the closing event itself passes while anything later for the
     same identifier fails. */
  if (e->kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) h_ids_add(&log->conns_closed, e->connection_id);
  if (e->kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) h_ids_add(&log->streams_closed, e->stream_id);
  /* h_wait_fin waits for this entry rather than searching the logged events. */
  if (e->kind == NORVANE_QUIC_EVENT_STREAM_DATA && e->flags == NORVANE_QUIC_FLAG_FIN) {
    h_ids_add(&log->streams_finished, e->stream_id);
  }
  if (e->kind == NORVANE_QUIC_EVENT_ENDPOINT_CLOSED) h_ids_add(&log->endpoints_closed, e->endpoint_id);
}

/* Takes one event into the log. Returns 1 (recorded), 0 (none within timeout_ms) or a negative status. */
static inline int h_poll(HLog* log, int32_t timeout_ms) {
  /* Repeats only after enlarging the buffer; every other outcome returns. The repeated call relies
     on the event still being available after NORVANE_QUIC_BUFFER_TOO_SMALL. */
  for (;;) {
    NorvaneQuicEvent e;
    /* Fills the record with a nonzero pattern, so a field the library leaves unwritten is not
       mistaken for a proper 0; an untouched reserved field, for example, fails its check. */
    memset(&e, 0xa5, sizeof e);
    uint32_t len = 0xdeadbeefu;
    int32_t rc = norvane_quic_next_event(log->rt, timeout_ms, &e, log->buf, (int32_t)log->buf_cap, &len);
    if (rc == NORVANE_QUIC_BUFFER_TOO_SMALL) {
      CHECK(len > log->buf_cap);
      /* Without real growth the same call would be repeated forever, so a reported length that
         already fits ends the poll with an error. */
      if (len <= log->buf_cap) return -1;
      /* Grows to exactly the reported size: a 5000-byte payload takes the capacity from 1024 to
         5000, and the next call has room for it. */
      log->buf_cap = len;
      log->buf = (uint8_t*)realloc(log->buf, log->buf_cap);
      continue;
    }
    if (rc == 0) return 0;
    if (rc != NORVANE_QUIC_EVENT_DELIVERED) {
      fprintf(stderr, "next_event returned %d\n", (int)rc);
      ++h_failures;
      /* Callers read 1 as recorded and 0 as nothing arrived, so an unexpected positive status is
         turned into -1. */
      return rc < 0 ? rc : -1;
    }
    /* A broken rule is counted but does not stop the recording, so the event still shows up in the
       log and can satisfy a wait. */
    h_check_event(log, &e, len);
    if (log->count == log->cap) {
      log->cap = log->cap ? log->cap * 2 : 256;
      log->items = (HEvent**)realloc(log->items, log->cap * sizeof *log->items);
    }
    HEvent* item = (HEvent*)malloc(sizeof *item);
    log->items[log->count++] = item;
    item->ev = e;
    item->payload = NULL;
    if (e.payload_len > 0) {
      item->payload = (uint8_t*)malloc(e.payload_len);
      /* The copy is necessary because the next poll overwrites log->buf. */
      memcpy(item->payload, log->buf, e.payload_len);
    }
    return 1;
  }
}

/* Takes every event that arrives until none has come for quiet_ms. */
static inline void h_settle(HLog* log, int32_t quiet_ms) {
  /* quiet_ms starts anew with each event, so a steady stream of events could keep the loop going;
     this deadline bounds it. A failing poll ends it as well. */
  double deadline = h_now_ms() + H_TIMEOUT_MS;
  while (h_poll(log, quiet_ms) == 1 && h_now_ms() < deadline) {
  }
}

/* Which events to look for: zero fields match anything. */
typedef struct HMatch {
  /* Since 0 means "any", an identifier that is still 0 after a failed open widens the search
     instead of matching nothing. An HMatch with all fields zero matches every event. */
  uint32_t kind;
  uint64_t endpoint_id;
  uint64_t connection_id;
  uint64_t stream_id;
  /* Useful only for kinds that carry a peer_id; h_check_event requires it to be zero from
     DATAGRAM_RECEIVED upwards. */
  const uint8_t* peer_id; /* 32 bytes, or NULL */
} HMatch;

static inline bool h_matches(const HEvent* item, const HMatch* m) {
  const NorvaneQuicEvent* e = &item->ev;
  if (m->kind && e->kind != m->kind) return false;
  if (m->endpoint_id && e->endpoint_id != m->endpoint_id) return false;
  if (m->connection_id && e->connection_id != m->connection_id) return false;
  if (m->stream_id && e->stream_id != m->stream_id) return false;
  if (m->peer_id && memcmp(e->peer_id, m->peer_id, 32) != 0) return false;
  return true;
}

static inline size_t h_count(const HLog* log, HMatch m) {
  size_t n = 0;
  /* The bool result adds 0 or 1. Only events already in the log are counted; nothing is polled. */
  for (size_t i = 0; i < log->count; ++i) n += h_matches(log->items[i], &m);
  return n;
}

/* Index of the first matching event at or after `from`, or -1. */
static inline long h_index(const HLog* log, size_t from, HMatch m) {
  /* Does not poll either. A start at or beyond the end of the log gives -1, so the result must be
     tested before it is used as an index. */
  for (size_t i = from; i < log->count; ++i) {
    if (h_matches(log->items[i], &m)) return (long)i;
  }
  return -1;
}

/* Waits until the log holds, at or after index `from`, at least n matching events and returns the
 * n-th (1-based), or NULL at the deadline. */
static inline const HEvent* h_wait_from(HLog* log, size_t from, HMatch m, size_t n, int32_t timeout_ms) {
  /* Events already logged are scanned before any polling, so a match that arrived earlier returns
     at once, and a timeout of 0 merely searches the log. */
  double deadline = h_now_ms() + timeout_ms;
  size_t seen = 0;
  /* Kept across polls, so each event is examined once and counted in seen once. */
  size_t scanned = from;
  for (;;) {
    for (; scanned < log->count; ++scanned) {
      /* seen rises only on a match and is compared after the increment, so n has to be at least 1;
         0 would never be reached and would run into the deadline. */
      if (h_matches(log->items[scanned], &m) && ++seen == n) return log->items[scanned];
    }
    double left = deadline - h_now_ms();
    if (left <= 0) return NULL;
    /* Polls in slices of at most 100 ms. Below that, adding 1 before the cast keeps the last slice
       from becoming 0: with 0.4 ms left the poll waits 1 ms instead of spinning. */
    if (h_poll(log, (int32_t)(left < 100 ? left + 1 : 100)) < 0) return NULL;
  }
}

static inline const HEvent* h_wait_nth(HLog* log, HMatch m, size_t n, int32_t timeout_ms) {
  return h_wait_from(log, 0, m, n, timeout_ms);
}

/* Searches from the start of the log, so calling it again with the same match returns the same
   event. For a later one, use h_wait_nth or h_wait_from. */
static inline const HEvent* h_wait(HLog* log, HMatch m) { return h_wait_from(log, 0, m, 1, H_TIMEOUT_MS); }

/* Waits until the stream's end of data (StreamData with Fin) has been delivered. */
static inline bool h_wait_fin(HLog* log, uint64_t stream_id, int32_t timeout_ms) {
  /* Returns at once if the Fin was recorded earlier. A timeout is counted as a failure here,
     unlike in h_wait_from, which leaves that to its caller. */
  double deadline = h_now_ms() + timeout_ms;
  while (!h_ids_has(&log->streams_finished, stream_id)) {
    double left = deadline - h_now_ms();
    if (left <= 0) {
      fprintf(stderr, "stream %llu did not finish within %d ms\n", (unsigned long long)stream_id, (int)timeout_ms);
      ++h_failures;
      return false;
    }
    if (h_poll(log, (int32_t)(left < 100 ? left + 1 : 100)) < 0) return false;
  }
  return true;
}

/* What the log holds of one stream's incoming data. */
typedef struct HStreamData {
  /* The caller frees this. It stays NULL if the stream delivered no data. */
  uint8_t* bytes; /* concatenated payloads, malloc'd */
  size_t len;
  size_t chunks;  /* StreamData events with data */
  size_t fins;    /* StreamData events with Fin */
} HStreamData;

static inline HStreamData h_stream_data(const HLog* log, uint64_t stream_id) {
  HStreamData d;
  memset(&d, 0, sizeof d);
  for (size_t i = 0; i < log->count; ++i) {
    const HEvent* e = log->items[i];
    if (e->ev.kind != NORVANE_QUIC_EVENT_STREAM_DATA || e->ev.stream_id != stream_id) continue;
    /* Fin events carry no bytes, so they are only counted. A correctly ended stream shows exactly
       one. */
    if (e->ev.flags & NORVANE_QUIC_FLAG_FIN) {
      ++d.fins;
      continue;
    }
    /* Payloads are appended in log order, which is the order of delivery. The extra byte is spare
       room and is not set to NUL. */
    d.bytes = (uint8_t*)realloc(d.bytes, d.len + e->ev.payload_len + 1);
    memcpy(d.bytes + d.len, e->payload, e->ev.payload_len);
    d.len += e->ev.payload_len;
    ++d.chunks;
  }
  return d;
}

/* Waits for an event and reports what the log holds when it does not come. */
#define H_EXPECT(log, ...) h_expect_at((log), (HMatch){__VA_ARGS__}, __FILE__, __LINE__)

/* Called through H_EXPECT, so the message names the line of the test instead of this one. It still
   returns NULL after reporting, and the caller has to check for that before using the event. */
static inline const HEvent* h_expect_at(HLog* log, HMatch m, const char* file, int line) {
  const HEvent* item = h_wait(log, m);
  if (!item) {
    fprintf(stderr, "%s:%d: no event of kind %u (endpoint %llu, connection %llu, stream %llu) within %d ms\n",
            file, line, (unsigned)m.kind, (unsigned long long)m.endpoint_id, (unsigned long long)m.connection_id,
            (unsigned long long)m.stream_id, H_TIMEOUT_MS);
    /* Prints at most the last 12 events: 50 logged events start at index 38, while 5 start at 0.
       The comparison also prevents the unsigned subtraction from wrapping. */
    size_t from = log->count > 12 ? log->count - 12 : 0;
    for (size_t i = from; i < log->count; ++i) h_report_event("logged", &log->items[i]->ev);
    ++h_failures;
  }
  return item;
}

static inline bool h_payload_is(const HEvent* item, const char* text) {
  size_t n = strlen(text);
  /* With an empty text the comparison stops before memcmp, because an empty event has a NULL
     payload. */
  return item->ev.payload_len == n && (n == 0 || memcmp(item->payload, text, n) == 0);
}

/* The payload as a NUL-terminated text (at most 255 bytes), for messages and comparisons. */
static inline const char* h_payload_text(const HEvent* item, char* buf, size_t cap) {
  /* cap must be at least 1, or cap - 1 wraps. With the 256-byte buffer of H_REASON, a 300-byte
     payload is cut to 255 bytes plus the terminator. */
  size_t n = item->ev.payload_len < cap - 1 ? item->ev.payload_len : cap - 1;
  if (n) memcpy(buf, item->payload, n);
  buf[n] = '\0';
  return buf;
}

/* The buffer has the same lifetime as in H_LAST_ERROR: the text is valid until the end of the
   enclosing block. */
#define H_REASON(item) h_payload_text((item), (char[256]){0}, 256)

/* --- Connections ------------------------------------------------------------------- */

/* Connects client to server (pinning the server's PeerId) and waits for both sides' events.
 * The two peers may live in one runtime (clog == slog) or in two. Returns false on failure. */
static inline bool h_connect_pair(HLog* clog, const HPeer* client, HLog* slog, const HPeer* server,
                                  uint64_t* out_client_conn, uint64_t* out_server_conn) {
  uint64_t conn = 0;
  /* Taken before the connection is opened, for two reasons. An Accepted event left from an earlier
     connection of the same client must not match, and with a shared log the new one may already be
     recorded while the client side is still waiting. */
  size_t server_from = slog->count;
  *out_client_conn = 0;
  if (out_server_conn) *out_server_conn = 0;
  int32_t rc = norvane_quic_connection_open(clog->rt, client->ep, server->addr, NULL, server->id, &conn);
  CHECK_INT(rc, 0);
  if (rc != 0 || conn == 0) return false;
  /* Deliberately matches any kind. The first event of the connection decides the outcome, so a
     refused connection fails on its ConnectionClosed instead of waiting out the full timeout for
     Established. */
  const HEvent* est = h_wait(clog, (HMatch){.connection_id = conn});
  if (!est || est->ev.kind != NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
    fprintf(stderr, "connection %llu was not established\n", (unsigned long long)conn);
    if (est) fprintf(stderr, "  first event: kind %u reason \"%s\"\n", (unsigned)est->ev.kind, H_REASON(est));
    ++h_failures;
    return false;
  }
  /* The server has its own identifier for the connection, unknown at this point, so the event is
     found by the server's endpoint and the client's peer_id. With two runtimes, this wait is also
     what polls the server's log. */
  const HEvent* acc = h_wait_from(slog, server_from,
                                  (HMatch){.kind = NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED,
                                           .endpoint_id = server->ep, .peer_id = client->id},
                                  1, H_TIMEOUT_MS);
  if (!acc) {
    fprintf(stderr, "server did not accept connection %llu\n", (unsigned long long)conn);
    ++h_failures;
    return false;
  }
  *out_client_conn = conn;
  /* out_server_conn may be NULL if the caller has no use for it; out_client_conn may not. */
  if (out_server_conn) *out_server_conn = acc->ev.connection_id;
  return true;
}

/* One runtime with a listener and a client connected to it, the start of most tests. */
typedef struct HPair {
  NorvaneQuicRuntime* rt;
  HLog log;
  HPeer server, client;
  /* Both belong to the same connection: events on the client's side carry out, those on the
     server's side carry in. */
  uint64_t out, in; /* client's and server's identifier of the one connection */
} HPair;

/* Stops at the first step that fails. The listener has to come before the connection, which needs
   its address. The runtime and the log are set up before anything can return false, so
   h_pair_close also works after a failure. */
static inline bool h_pair_open(HPair* p) {
  p->rt = h_runtime();
  h_log_init(&p->log, p->rt);
  return h_listener(p->rt, &p->server) && h_client(p->rt, &p->client) &&
         h_connect_pair(&p->log, &p->client, &p->log, &p->server, &p->out, &p->in);
}

static inline void h_pair_close(HPair* p) {
  /* Closes the runtime without polling again, so events caused by the close are not logged or
     checked. A test that wants them has to close its endpoints and wait beforehand. */
  norvane_quic_runtime_close(p->rt);
  h_log_free(&p->log);
}

#endif /* NQ_TEST_C_HARNESS_H */
