// A peer that sends on a stream as fast as it may and never reads: after the handshake it takes no
// event at all, so whatever the other side sends back piles up unread. Its connection stays open
// (the library still acknowledges and answers keep-alives) until the process is stopped.
//
//   never_reading_peer SEED_FILE PEER_ID ADDRESS
//
// Prints on stdout "connected", then "blocked after N bytes" when the stream has refused writes
// for a second, and "stream closed after N bytes" when the stream is gone.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cli_error.hpp"
#include "endpoint.hpp"
#include "seed_file.hpp"
#include "stop_signal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBlockedReport = std::chrono::seconds(1);

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run(const std::string& seed_file, const std::string& peer_text, const std::string& address_text) {
  using namespace nqtool;
  const RemoteAddress address = resolve_remote(address_text);
  const PeerId peer = parse_peer_id(peer_text);
  const Identity identity = read_seed_file(seed_file);
  install_signal_handlers();
  Runtime runtime;
  EndpointOptions options;
  options.bind = wildcard_bind_for(address);
  Endpoint endpoint(runtime, identity, options);
  const std::uint64_t connection = endpoint.connect_pinned(address, peer);
  std::uint64_t stream = 0;
  if (norvane_quic_stream_open(runtime.get(), connection, 1, &stream) != NORVANE_QUIC_OK) return 1;
  say("connected");

  const std::vector<std::uint8_t> chunk(65536, 0x5a);
  std::uint64_t sent = 0;
  auto refused_since = Clock::now();
  bool reported_blocked = false;
  while (!stop_requested()) {
    const int32_t status = norvane_quic_stream_send(runtime.get(), stream, chunk.data(),
                                                    static_cast<int32_t>(chunk.size()), 0);
    if (status == NORVANE_QUIC_OK) {
      sent += chunk.size();
      refused_since = Clock::now();
      continue;
    }
    if (status != NORVANE_QUIC_ERR_QUEUE_FULL) {
      say("stream closed after " + std::to_string(sent) + " bytes");
      break;
    }
    if (!reported_blocked && Clock::now() - refused_since > kBlockedReport) {
      say("blocked after " + std::to_string(sent) + " bytes");
      reported_blocked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: never_reading_peer SEED_FILE PEER_ID ADDRESS\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const nqtool::CliError& error) {
    std::fprintf(stderr, "never_reading_peer: %s\n", error.what());
    return error.code();
  }
}
