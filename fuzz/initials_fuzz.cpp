// Correctly protected client Initials from a stranger to a listening endpoint: the ClientHello is
// GnuTLS's own with its extensions dropped, damaged, repeated or added, and arbitrary frames go into
// the packet before or after its CRYPTO frame. Every input is a fresh connection; the stranger ends
// it once the listener answered. Every so often a real client must still get through, and nobody
// but that client may ever be admitted.
//
// Input: byte 0: bit 0 puts the frames before the CRYPTO frame, bits 1-3 the number of hello edits;
// each edit: op, index, length, then `length` bytes; the rest: frames.
// With NQ_FUZZ_CAPTURE_DIR set, the target writes its seed inputs into that directory and exits.
#include <chrono>

#include "hostile/hostile_peer.hpp"
#include "hostile_fuzz_support.hpp"

namespace {

using hostile::Bytes;
using hostile::ClientHello;
using namespace std::chrono_literals;

constexpr unsigned kCheckEvery = 500;

nqfuzz::RealPeers g_real;
std::shared_ptr<const hostile::TlsIdentity> g_stranger;  // one key for every stranger

struct Edit {
  std::uint8_t op, index;
  Bytes data;
};

void apply(ClientHello& hello, const Edit& e) {
  auto& exts = hello.extensions;
  if (exts.empty() && e.op % 6 != 4) return;
  hostile::Extension* ext = exts.empty() ? nullptr : &exts[e.index % exts.size()];
  switch (e.op % 6) {
    case 0:
      exts.erase(exts.begin() + (e.index % exts.size()));
      break;
    case 1:
      ext->body = e.data;
      break;
    case 2:
      ext->body.resize(ext->body.empty() ? 0 : e.index % ext->body.size());
      break;
    case 3:
      exts.push_back(*ext);
      break;
    case 4: {
      hostile::Extension added;
      added.type = e.data.size() >= 2 ? static_cast<std::uint16_t>(e.data[0] << 8 | e.data[1]) : e.index;
      if (e.data.size() > 2) added.body.assign(e.data.begin() + 2, e.data.end());
      exts.insert(exts.begin() + (exts.empty() ? 0 : e.index % (exts.size() + 1)), std::move(added));
      break;
    }
    case 5:  // flip bits in what precedes the extensions (version, random, suites, ...)
      for (std::size_t k = 0; k < e.data.size() && !hello.head.empty(); ++k)
        hello.head[(e.index + k) % hello.head.size()] ^= e.data[k];
      break;
  }
}

// The Initial's payload: CRYPTO(edited hello) and the frames in the chosen order, then padding.
hostile::Rewrite rewrite_for(bool frames_first, std::vector<Edit> edits, Bytes frames) {
  return [=, done = false](hostile::PacketKind kind, std::span<std::uint8_t> payload) mutable {
    if (done || kind != hostile::PacketKind::Initial) return;
    const auto crypto = hostile::first_crypto(payload);
    if (!crypto || crypto->offset != 0) return;
    done = true;
    Bytes message(crypto->data.begin(), crypto->data.end());
    if (auto hello = ClientHello::parse(message)) {
      for (const Edit& e : edits) apply(*hello, e);
      message = hello->serialize();
    }
    Bytes crypto_frame;
    hostile::put_crypto(crypto_frame, 0, message);
    Bytes out = frames_first ? frames : crypto_frame;
    const Bytes& second = frames_first ? crypto_frame : frames;
    out.insert(out.end(), second.begin(), second.end());
    hostile::overwrite(payload, 0, out);
  };
}

void seeds(const char* dir) {
  Bytes plain{0};
  nqfuzz::write_seed(dir, "plain", plain);
  // Drops the first extensions one at a time.
  for (std::uint8_t i = 0; i < 12; ++i) nqfuzz::write_seed(dir, "drop-" + std::to_string(i), {2, 0, i, 0});
  nqfuzz::write_seed(dir, "garble", {2, 1, 3, 4, 0xde, 0xad, 0xbe, 0xef});
  nqfuzz::write_seed(dir, "repeat", {2, 3, 5, 0});
  nqfuzz::write_seed(dir, "add", {2, 4, 0, 4, 0x00, 0x39, 0x01, 0x02});
  Bytes frames{0};
  hostile::put_ping(frames);
  frames.insert(frames.end(), {0x02, 0x00, 0x00, 0x00, 0x00});  // ACK of packet 0
  const std::uint8_t data[] = {1, 2, 3, 4};
  hostile::put_crypto(frames, 4000, data);
  hostile::put_connection_close(frames, 0x0a);
  nqfuzz::write_seed(dir, "frames", frames);
  Bytes stop{1};
  hostile::put_stop_sending(stop, 1ULL << 36, 0);
  hostile::put_stream(stop, 0, 0, data, true);
  nqfuzz::write_seed(dir, "frames-first", stop);
}

void report() {
  std::printf("initials fuzzing: %u inputs, %u real handshakes succeeded, slowest %.1f ms\n", g_real.inputs,
              g_real.checks, g_real.worst_handshake_ms);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nqfuzz::capture_seeds_if_asked(seeds);
  g_real.open(kCheckEvery);
  g_stranger = hostile::TlsIdentity::create(nullptr);
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nqfuzz::Reader in(data, size);
  const std::uint8_t flags = in.byte();
  std::vector<Edit> edits((flags >> 1) & 0x07);
  for (Edit& e : edits) {
    e.op = in.byte();
    e.index = in.byte();
    const std::size_t length = in.byte();
    for (std::size_t k = 0; k < length && !in.empty(); ++k) e.data.push_back(in.byte());
  }
  const std::string_view rest = in.rest();
  Bytes frames(rest.begin(), rest.end());

  auto stranger = hostile::HostilePeer::client(g_real.server.port, {g_stranger});
  stranger->set_rewrite(rewrite_for((flags & 1) != 0, std::move(edits), std::move(frames)));
  stranger->flush();
  // The listener's answer shows this input was processed; then the stranger leaves.
  stranger->receive(10ms);
  stranger->close(0);
  g_real.drain();
  g_real.input_done();
  return 0;
}
