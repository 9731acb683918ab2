// listen: accepts pinned or any peers and reports on stderr one line per event (stream data as
// one line when the stream finishes). It stores what arrives on streams (stdout or one file per
// stream) and confirms each finished stream with a receipt. With --echo it instead sends stream
// bytes back and answers datagrams, which is what ping needs.
//
// The event loop never waits on one stream: what a peer does not read is kept per stream, and a
// stream whose backlog passes its bound is aborted, so one peer cannot stall the others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "endpoint.hpp"
#include "fd_io.hpp"
#include "seed_file.hpp"
#include "stop_signal.hpp"
#include "stream_writer.hpp"
#include "unique_fd.hpp"

namespace nqtool {
namespace {

// Echo data a peer has not read yet, kept beyond what the stream's own send queue holds. A stream
// past its bound is aborted with kBacklogAbortCode (its connection lives on); past the total bound,
// the stream keeping the most is.
constexpr std::uint64_t kStreamBacklogLimit = 16ull * 1024 * 1024;
constexpr std::uint64_t kTotalBacklogLimit = 64ull * 1024 * 1024;
constexpr std::uint64_t kBacklogAbortCode = 2;

// How soon kept data is offered again: at once while streams take it, less and less often while
// none does. How long to wait for events when nothing is kept.
constexpr auto kFirstRetry = std::chrono::milliseconds(1);
constexpr auto kLastRetry = std::chrono::milliseconds(64);
constexpr auto kIdleWait = std::chrono::milliseconds(200);

struct ListenOptions {
  bool echo = false;
  bool to_stdout = false;
  std::string out_dir;  // empty: no files
};

struct InboundStream {
  std::uint64_t connection = 0;
  bool unidirectional = false;
  std::uint64_t bytes = 0;
  UniqueFd file;  // open while data is arriving, when writing to a directory
  std::string path;
  bool aborted = false;  // by us; its StreamClosed event is on its way
};

class Listener {
 public:
  Listener(Runtime& runtime, ListenOptions options)
      : runtime_(runtime), options_(std::move(options)), writer_(runtime) {}

  // Offers kept data again when its retry is due; returns how long the caller may wait for the
  // next event.
  std::chrono::milliseconds flush() {
    if (!writer_.waiting()) return kIdleWait;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_flush_) {
      retry_ = writer_.flush() ? kFirstRetry : std::min(retry_ * 2, kLastRetry);
      next_flush_ = now + retry_;
    }
    if (!writer_.waiting()) return kIdleWait;
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_flush_ - now), kFirstRetry);
  }

  void handle(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
        log(r.connection_id, "accepted from " + to_hex(r.peer_id));
        break;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        log(r.connection_id,
            "closed: code " + std::to_string(r.code) + ", reason \"" + std::string(event.text()) + "\"");
        std::erase_if(streams_, [&](const auto& entry) {
          if (entry.second.connection != r.connection_id) return false;
          writer_.forget(entry.first);
          return true;
        });
        break;
      case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
        on_datagram(event);
        break;
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        on_stream_opened(event);
        break;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        on_stream_data(event);
        break;
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        on_stream_closed(event);
        break;
      default:
        break;
    }
  }

 private:
  static void log(std::uint64_t connection, const std::string& text) {
    std::fprintf(stderr, "[connection %llu] %s\n", static_cast<unsigned long long>(connection), text.c_str());
  }

  void on_datagram(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    log(r.connection_id, "datagram of " + std::to_string(event.payload.size()) + " bytes");
    if (!options_.echo) return;
    const int32_t status = norvane_quic_connection_send_datagram(runtime_.get(), r.connection_id, event.payload.data(),
                                                                 static_cast<int32_t>(event.payload.size()));
    if (status != NORVANE_QUIC_OK) log(r.connection_id, "cannot answer the datagram: " + runtime_.last_error());
  }

  void on_stream_opened(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    InboundStream stream;
    stream.connection = r.connection_id;
    stream.unidirectional = event.unidirectional();
    std::string where;
    if (!options_.out_dir.empty()) {
      open_file(stream, "connection-" + std::to_string(r.connection_id) + "-stream-" + std::to_string(r.stream_id));
      where = ", writing to " + part_path(stream);
    }
    log(r.connection_id, "stream " + std::to_string(r.stream_id) + " opened by the peer (" +
                             (stream.unidirectional ? "unidirectional" : "bidirectional") + ")" + where);
    streams_.insert_or_assign(r.stream_id, std::move(stream));
  }

  void on_stream_data(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    const auto found = streams_.find(r.stream_id);
    if (found == streams_.end()) return;  // a reply to a receipt of ours: nothing to store
    InboundStream& stream = found->second;
    if (stream.aborted) return;
    stream.bytes += event.payload.size();
    if (stream.file) write_all(stream.file.get(), event.payload, part_path(stream));
    if (options_.to_stdout) write_all(STDOUT_FILENO, event.payload, "standard output");
    if (options_.echo && !stream.unidirectional && !event.payload.empty()) {
      send(r.stream_id, event.payload, false);
      if (stream.aborted) return;
    }
    if (event.fin()) finish(r.stream_id, stream);
  }

  void on_stream_closed(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    std::string text = "stream " + std::to_string(r.stream_id) + " closed (code " + std::to_string(r.code) + ")";
    const auto found = streams_.find(r.stream_id);
    if (found != streams_.end() && found->second.file)
      text += " before it finished; partial data left in " + part_path(found->second);
    log(r.connection_id, text);
    writer_.forget(r.stream_id);
    if (found != streams_.end()) streams_.erase(found);
  }

  // The peer's data is complete: store it under its final name, then confirm. A receipt tells the
  // sender that everything arrived, so it can close without losing data still in flight.
  void finish(std::uint64_t stream_id, InboundStream& stream) {
    std::string where;
    if (stream.file) {
      stream.file.reset();
      if (::rename(part_path(stream).c_str(), stream.path.c_str()) != 0)
        throw CliError(kExitFailed, "cannot rename " + part_path(stream) + ": " + std::strerror(errno));
      where = " to " + stream.path;
    }
    log(stream.connection, "stream " + std::to_string(stream_id) + " finished: " + std::to_string(stream.bytes) +
                               " bytes received" + where);
    const std::string receipt = "received " + std::to_string(stream.bytes) + " bytes\n";
    const std::span<const std::uint8_t> receipt_bytes(reinterpret_cast<const std::uint8_t*>(receipt.data()),
                                                      receipt.size());
    if (!stream.unidirectional) {
      send(stream_id, options_.echo ? std::span<const std::uint8_t>() : receipt_bytes, true);
      return;
    }
    std::uint64_t reply = 0;
    if (norvane_quic_stream_open(runtime_.get(), stream.connection, 0, &reply) != NORVANE_QUIC_OK) {
      log(stream.connection, "cannot open a stream for the receipt");
      return;
    }
    send(reply, receipt_bytes, true);
  }

  // Sends or keeps the bytes; a stream keeping more than its bound, or the one keeping the most
  // when all of them together keep too much, is aborted.
  void send(std::uint64_t stream, std::span<const std::uint8_t> bytes, bool fin) {
    const std::uint64_t kept = writer_.total_backlog();
    writer_.send(stream, bytes, fin);
    if (writer_.total_backlog() > kept) {  // newly kept: offer it again soon
      retry_ = kFirstRetry;
      next_flush_ = std::min(next_flush_, std::chrono::steady_clock::now() + kFirstRetry);
    }
    if (writer_.backlog(stream) > kStreamBacklogLimit) abort_backlogged(stream, "its");
    while (writer_.total_backlog() > kTotalBacklogLimit) abort_backlogged(writer_.largest(), "all streams'");
  }

  void abort_backlogged(std::uint64_t stream, const char* whose_bound) {
    const std::uint64_t kept = writer_.backlog(stream);
    writer_.forget(stream);
    norvane_quic_stream_close(runtime_.get(), stream, kBacklogAbortCode);
    const std::string text = "stream " + std::to_string(stream) + " aborted (code " +
                             std::to_string(kBacklogAbortCode) + "): the peer does not read; " +
                             std::to_string(kept) + " bytes waiting passed " + whose_bound + " bound";
    const auto found = streams_.find(stream);
    if (found == streams_.end()) {  // a receipt stream of ours
      std::fprintf(stderr, "%s\n", text.c_str());
      return;
    }
    found->second.aborted = true;  // its StreamClosed event follows and reports any partial file
    log(found->second.connection, text);
  }

  static std::string part_path(const InboundStream& stream) { return stream.path + ".part"; }

  // Identifiers start again with every run, so a name already taken in the directory gets a
  // numbered suffix rather than being overwritten. Data is written under a temporary name and
  // renamed when complete: a file under its final name is whole.
  void open_file(InboundStream& stream, const std::string& base) {
    for (unsigned attempt = 0;; ++attempt) {
      stream.path = options_.out_dir + "/" + base;
      if (attempt > 0) stream.path.append(1, '.').append(std::to_string(attempt));
      struct stat existing {};
      if (::stat(stream.path.c_str(), &existing) == 0) continue;
      stream.file = UniqueFd(::open(part_path(stream).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (stream.file) return;
      if (errno != EEXIST)
        throw CliError(kExitFailed, "cannot create " + part_path(stream) + ": " + std::strerror(errno));
    }
  }

  Runtime& runtime_;
  ListenOptions options_;
  std::map<std::uint64_t, InboundStream> streams_;
  StreamWriter writer_;
  std::chrono::steady_clock::time_point next_flush_;
  std::chrono::milliseconds retry_ = kFirstRetry;
};

}  // namespace

int run_listen(const std::vector<std::string>& args) {
  const Args parsed(
      args,
      {{"seed", true}, {"bind", true}, {"allow", true, true}, {"allow-any"}, {"out-dir", true}, {"stdout"}, {"echo"}},
      0, 0);
  EndpointOptions endpoint;
  endpoint.bind = parsed.required("bind");
  endpoint.accept_inbound = true;
  if (parsed.has("allow-any") == parsed.has("allow"))
    throw CliError(kExitUsage, "listen needs either --allow PEERID (as often as needed) or --allow-any");
  endpoint.trust = parsed.has("allow-any") ? Trust::kAnyPeer : Trust::kAllowList;
  for (const std::string& peer : parsed.values("allow")) endpoint.allowed.push_back(parse_peer_id(peer));

  ListenOptions options;
  options.echo = parsed.has("echo");
  if (parsed.has("out-dir") && parsed.has("stdout")) throw CliError(kExitUsage, "choose one of --out-dir and --stdout");
  options.out_dir = parsed.value_or("out-dir", "");
  // Without a destination the data goes to stdout, unless it is being echoed back.
  options.to_stdout = parsed.has("stdout") || (options.out_dir.empty() && !options.echo);
  if (!options.out_dir.empty() && ::mkdir(options.out_dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw CliError(kExitFailed, "cannot create directory " + options.out_dir + ": " + std::strerror(errno));

  const Identity identity = read_seed_file(parsed.required("seed"));
  install_signal_handlers();
  Runtime runtime;
  Endpoint listening(runtime, identity, endpoint);
  // The library trims the address; trim the same way to show the host part it bound.
  const std::size_t first = endpoint.bind.find_first_not_of(" \t\r\n");
  const std::string trimmed = endpoint.bind.substr(first == std::string::npos ? 0 : first);
  const std::string host = trimmed.substr(0, trimmed.rfind(':'));
  std::fprintf(stderr, "listening on %s:%u as %s\n", host.c_str(), listening.port(),
               to_hex(identity.peer_id()).c_str());

  Listener listener(runtime, options);
  Event event;
  while (!stop_requested()) {
    if (runtime.next_event(listener.flush(), event)) listener.handle(event);
  }
  std::fprintf(stderr, "stopped\n");
  return kExitOk;
}

}  // namespace nqtool
