// Random sequences of C calls with random arguments on one fresh runtime per input: real
// endpoints on loopback, stale and forged identifiers, hostile lengths, NULLs where allowed and
// closes in any order. Every status must be one the function documents, every object's end is
// reported at most once and nothing of an object follows its end.
#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "fuzz_support.hpp"

namespace {

// Together with kMaxWaitMs this bounds the time one input can spend in poll timeouts: 48 calls of
// 8 ms are 384 ms.
constexpr int kMaxCalls = 48;
constexpr int kMaxWaitMs = 8;

struct Peer {
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t ep = 0;
  std::string addr;
};

// Each step reads bytes from the input, picks a call and arguments, and checks the status.
// Identifiers returned by calls or seen in events go to ids_ for later picks, and record() checks
// events against ended_. There is no destructor that closes the runtime, so run() must end through
// close_runtime().
class Session {
 public:
  explicit Session(nqfuzz::Reader& in) : in_(in) {
    // Setup reads nothing from the input, so the first input byte already selects a call.
    if (norvane_quic_runtime_open(&rt_) != 0) std::abort();
    // A listener that admits anyone, an outbound endpoint, and an allow-list listener.
    open_peer(peers_[0], true, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
    open_peer(peers_[1], false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr);
    // Peer 1 must be opened before this line, because its id, derived from its seed there, is the
    // one entry on this allow list.
    open_peer(peers_[2], true, NORVANE_QUIC_TRUST_ALLOW_LIST, peers_[1].id);
  }

  void run() {
    for (int i = 0; i < kMaxCalls && !in_.empty(); ++i) {
      // step() has already closed the runtime here, and falling through to close_runtime() would
      // close it twice.
      if (!step()) return;  // the runtime was closed
    }
    close_runtime();
  }

 private:
  void open_peer(Peer& p, bool listen, uint32_t trust, const uint8_t* allowed) {
    norvane_quic_generate_seed(p.seed);
    norvane_quic_peer_id_from_seed(p.seed, p.id, nullptr);
    uint16_t port = 0;
    if (norvane_quic_endpoint_open(rt_, "127.0.0.1:0", p.seed, listen, trust, allowed, allowed ? 1 : 0, &p.ep,
                                   &port, nullptr) != 0)
      std::abort();
    p.addr = "127.0.0.1:" + std::to_string(port);
    learn(p.ep);
  }

  // Zero stands for no identifier: outputs start at 0, so a call that stores nothing adds nothing.
  // Repeats are kept, which makes identifiers seen in many events likelier picks.
  void learn(uint64_t id) {
    if (id != 0) ids_.push_back(id);
  }

  // A known identifier, a forged one, or one past the newest.
  uint64_t pick_id() {
    // Bytes below 200 index the known identifiers: with three known, 100 gives ids_[1]. The rest
    // choose by remainder: 202 % 4 is 2, and 202 % 3 is 1, so the result is the last learned
    // identifier plus 2.
    const uint8_t how = in_.byte();
    if (how < 200 && !ids_.empty()) return ids_[how % ids_.size()];
    switch (how % 4) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      case 2: return ids_.empty() ? 1 : ids_.back() + 1 + (how % 3);
      default: return in_.u64();
    }
  }

  const uint8_t* pick_peer_id() {
    const uint8_t how = in_.byte() % 5;
    if (how < 3) return peers_[how].id;
    if (how == 3) {
      // The result points into forged_, so it holds until the next forged pick or other write to
      // that member.
      for (auto& b : forged_) b = in_.byte();
      return forged_;
    }
    return nullptr;
  }

  // The caller owns `holder`, which keeps generated text alive for the call. A zero byte in the
  // input ends the text early as the library sees it.
  const char* pick_text(std::string& holder) {
    switch (in_.byte() % 6) {
      case 0: return nullptr;
      case 1: return "";
      case 2: return "\xff\xfe invalid";
      case 3: return " \t\n";
      default: holder = in_.text(300); return holder.c_str();
    }
  }

  // A length that is sometimes hostile: negative, zero, huge; the buffer is sometimes NULL.
  int32_t pick_len(const uint8_t*& data) {
    data = in_.byte() % 8 == 0 ? nullptr : buffer_;
    switch (in_.byte() % 8) {
      case 0: return -1;
      case 1: return INT32_MIN;
      case 2: return 0;
      // The huge length is paired with a NULL buffer only. With the real buffer, lengths stay
      // within its 4096 bytes (case 4 reaches at most 1455), or the library would read past it
      // through the harness's own doing.
      case 3: return data ? static_cast<int32_t>(sizeof buffer_) : INT32_MAX;
      case 4: return 1200 + in_.byte();
      default: return in_.byte();
    }
  }

  // Each call site lists the statuses it accepts, and any other is reported with the name of the
  // call.
  static void expect(int32_t rc, std::initializer_list<int32_t> allowed, const char* call) {
    for (int32_t a : allowed)
      if (rc == a) return;
    nqfuzz::broken(__FILE__, __LINE__, std::string(call) + " returned " + std::to_string(rc));
  }

  void record(const NorvaneQuicEvent& ev, uint32_t len) {
    NQF_REQUIRE(ev.kind >= 1 && ev.kind <= 8 && ev.reserved == 0 && ev.payload_len == len, "event record");
    NQF_REQUIRE(!ended_.count(ev.endpoint_id) || ev.kind == 0, "event after EndpointClosed");
    // A zero identifier means that the event does not concern a connection; the same goes for
    // streams below.
    if (ev.connection_id != 0) {
      NQF_REQUIRE(!ended_.count(ev.connection_id), "event after ConnectionClosed");
      // Identifiers are not removed when their object ends, so later picks can hit closed objects.
      learn(ev.connection_id);
    }
    if (ev.stream_id != 0) {
      NQF_REQUIRE(!ended_.count(ev.stream_id), "event after StreamClosed");
      learn(ev.stream_id);
    }
    // The end is noted after the checks above, or the closing event would be rejected because of
    // its own identifier. A second end for the same object fails those checks or the insert.
    uint64_t ended = 0;
    if (ev.kind == NORVANE_QUIC_EVENT_ENDPOINT_CLOSED) ended = ev.endpoint_id;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ended = ev.connection_id;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) ended = ev.stream_id;
    if (ended != 0) NQF_REQUIRE(ended_.insert(ended).second, "an end reported twice");
  }

  void poll(int32_t timeout_ms) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    const int32_t rc = norvane_quic_next_event(rt_, timeout_ms, &ev, payload_, sizeof payload_, &len);
    // payload_ is meant to hold any event, so here a result other than no event or one event
    // counts as broken.
    expect(rc, {0, 1}, "next_event");
    if (rc == 1) record(ev, len);
  }

  // Returns false once the runtime is closed, after which no further call may use rt_. Cases 3 and
  // 4, and likewise 11 and 12, share a body, so connecting and polling come up twice as often as
  // the other calls.
  bool step() {
    std::string t1, t2;
    const uint8_t* data = nullptr;
    switch (in_.byte() % 16) {
      case 0: {
        uint64_t ep = 0;
        uint16_t port = 0;
        const uint8_t* seed = in_.byte() % 8 ? peers_[in_.byte() % 3].seed : nullptr;
        const int32_t count = static_cast<int32_t>(in_.byte() % 4) - 1;
        const uint8_t* allowed = in_.byte() % 4 ? peers_[0].id : nullptr;
        static const char* const binds[] = {"127.0.0.1:0", nullptr, "", "[::1]:0", "127.0.0.1:1", "x"};
        const int32_t rc = norvane_quic_endpoint_open(rt_, binds[in_.byte() % 6], seed, in_.byte() & 1,
                                                      in_.byte() % 3, allowed, count,
                                                      in_.byte() % 8 ? &ep : nullptr,
                                                      in_.byte() & 1 ? &port : nullptr, pick_text(t1));
        expect(rc, {0, -1, -2, -1001, -1002}, "endpoint_open");
        // ep is still 0 if the call failed or was given no place to store it, and learn() skips
        // that.
        learn(ep);
        break;
      }
      // The close calls give no status to check; their effects are judged by the events that
      // record() sees later. The identifier may also belong to a connection or stream, since ids_
      // mixes the kinds.
      case 1: norvane_quic_endpoint_close(rt_, pick_id()); break;
      case 2:
        expect(norvane_quic_endpoint_set_peer_allowed(rt_, pick_id(), pick_peer_id(), in_.byte() % 3),
               {0, -1, -2}, "endpoint_set_peer_allowed");
        break;
      case 3:
      case 4: {
        uint64_t conn = 0;
        const uint8_t which = in_.byte();
        // Most picks use the address of a peer opened in setup: which = 7 gives 7 % 5 = 2, below
        // 3, and then peer 7 % 3 = 1, which was opened without listening.
        const char* remote = which % 5 < 3 ? peers_[which % 3].addr.c_str() : pick_text(t1);
        const int32_t rc = norvane_quic_connection_open(rt_, pick_id(), remote, pick_text(t2), pick_peer_id(),
                                                        in_.byte() % 16 ? &conn : nullptr);
        expect(rc, {0, -1, -2}, "connection_open");
        learn(conn);
        break;
      }
      case 5: norvane_quic_connection_close(rt_, pick_id(), in_.u64(), pick_text(t1)); break;
      case 6: {
        // Has to be a separate statement: pick_len() also sets `data`, and the order in which
        // arguments of one call are evaluated is unspecified.
        const int32_t len = pick_len(data);
        expect(norvane_quic_connection_send_datagram(rt_, pick_id(), data, len), {0, -1, -2, -1004},
               "connection_send_datagram");
        break;
      }
      case 7: {
        int32_t size = 0;
        expect(norvane_quic_connection_max_datagram_size(rt_, pick_id(), in_.byte() % 8 ? &size : nullptr),
               {0, -1, -1003}, "connection_max_datagram_size");
        break;
      }
      case 8: {
        uint64_t stream = 0;
        // Covers -128 to 127, so the flag is tried with negative values and values above 1 as well
        // as 0 and 1.
        const int32_t bidi = static_cast<int32_t>(in_.byte()) - 128;
        expect(norvane_quic_stream_open(rt_, pick_id(), bidi, in_.byte() % 16 ? &stream : nullptr), {0, -1},
               "stream_open");
        learn(stream);
        break;
      }
      case 9: {
        const int32_t len = pick_len(data);
        expect(norvane_quic_stream_send(rt_, pick_id(), data, len, in_.byte() & 1), {0, -1, -3}, "stream_send");
        break;
      }
      case 10: norvane_quic_stream_close(rt_, pick_id(), in_.byte() & 1 ? 0 : in_.u64()); break;
      case 11:
      case 12: poll(in_.byte() % (kMaxWaitMs + 1)); break;
      case 13: {
        // Hostile buffers for next_event: negative capacity, NULL buffer, NULL record.
        NorvaneQuicEvent ev;
        uint32_t len = 0;
        // Values 0 to 2 each spoil one argument, while 3 leaves the record, buffer and capacity
        // valid, with a capacity of at most 63.
        const uint8_t how = in_.byte() % 4;
        const int32_t rc = norvane_quic_next_event(rt_, 0, how == 0 ? nullptr : &ev, how == 1 ? nullptr : payload_,
                                                   how == 2 ? -5 : static_cast<int32_t>(in_.byte() % 64),
                                                   in_.byte() & 1 ? &len : nullptr);
        expect(rc, {0, 1, 2, -1}, "next_event");
        // The length pointer may have been NULL, so the record's own length is passed and the
        // length comparison in record() holds trivially here.
        if (rc == 1) record(ev, ev.payload_len);
        break;
      }
      case 14: {
        char buf[64];
        const uint8_t how = in_.byte() % 4;
        const int32_t n = norvane_quic_last_error(rt_, how == 0 ? nullptr : buf,
                                                  how == 1 ? -1 : static_cast<int32_t>(in_.byte() % 65));
        // The capacity passed is at most 64, the size of buf, and a result below 64 leaves room
        // for the terminator.
        NQF_REQUIRE(n >= -1 && n < 64, "last_error returned " + std::to_string(n));
        expect(norvane_quic_generate_seed(in_.byte() & 1 ? buf_seed_ : nullptr), {0, -1}, "generate_seed");
        expect(norvane_quic_peer_id_from_seed(in_.byte() & 1 ? buf_seed_ : nullptr,
                                              in_.byte() & 1 ? forged_ : nullptr, nullptr),
               {0, -1, -2}, "peer_id_from_seed");
        break;
      }
      default:
        // One in eight of these closes the runtime in the middle of the input, with objects
        // possibly still open; the others poll with the longest wait.
        if (in_.byte() % 8 == 0) {
          close_runtime();
          return false;
        }
        poll(kMaxWaitMs);
    }
    return true;
  }

  // Closing has to return within 6 seconds whatever is still open, so a hang that ends late is
  // reported too. Called once per session, either from step() or at the end of run().
  void close_runtime() {
    const auto start = std::chrono::steady_clock::now();
    norvane_quic_runtime_close(rt_);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    NQF_REQUIRE(ms <= 6000, "runtime_close took " + std::to_string(ms) + " ms");
    rt_ = nullptr;
  }

  nqfuzz::Reader& in_;
  NorvaneQuicRuntime* rt_ = nullptr;
  Peer peers_[3];
  // Identifiers of endpoints, connections and streams in one list, so a call is often given one of
  // the wrong kind.
  std::vector<uint64_t> ids_;
  std::set<uint64_t> ended_;
  uint8_t forged_[NORVANE_QUIC_PEER_ID_LEN] = {};
  uint8_t buf_seed_[NORVANE_QUIC_SEED_LEN] = {};
  uint8_t buffer_[4096] = {};
  uint8_t payload_[70000];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The session keeps a reference to the reader, so the reader has to outlive it.
  nqfuzz::Reader in(data, size);
  Session(in).run();
  return 0;
}
