/*
 * Fetches one file over HTTP/3 with a server and a client program started in the lab's two
 * namespaces. The constructor checks for both programs and writes the key and certificate once,
 * for use by each later run. A run starts the server, waits for its port, times the client, stops
 * both and checks the copy. A server that does not start or a client that fails is recorded in the
 * Outcome instead of thrown.
 */
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "measure.hpp"
#include "self_signed.hpp"
#include "transfer.hpp"

namespace nq::bench {
namespace {

namespace fs = std::filesystem;
// Fixed, as the server runs in its own namespace.
constexpr std::uint16_t kPort = 4434;

// The library's cipher (its first suite) and flow-control windows, as bench/run gives them.
const std::vector<std::string> kCommonFlags = {
    "--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM",
    "--max-data=16M", "--max-stream-data-bidi-local=8M", "--max-stream-data-bidi-remote=8M",
    "--max-window=64M", "--max-stream-window=32M"};

// Looks in these three directories only, not in PATH.
bool installed(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

std::vector<std::string> with_common(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), kCommonFlags.begin(), kCommonFlags.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

ExamplesTransfer::ExamplesTransfer(const std::string& work_dir)
    : key_(work_dir + "/examples-key.pem"), certificate_(work_dir + "/examples-cert.pem") {
  if (!installed("gtlsserver") || !installed("gtlsclient"))
    throw std::runtime_error("gtlsserver/gtlsclient not installed (Debian packages ngtcp2-server, ngtcp2-client)");
  write_key_and_certificate(key_, certificate_);
}

Outcome ExamplesTransfer::run(const Lab& lab, const Job& job) const {
  Outcome outcome;
  const std::string download = job.work_dir + "/examples-received";
  // A copy left by an earlier run could otherwise pass for this run's.
  fs::remove_all(download);
  fs::create_directories(download);
  const std::string address = lab.server_address();
  const std::string port = std::to_string(kPort);
  Process server(lab.server_ns(), with_common({"gtlsserver", "-q", "-d", job.site}, {address, port, key_, certificate_}),
                 job.work_dir + "/examples-server.log");
  if (!wait_bound(server, "udp", kPort, std::chrono::seconds(10))) {
    outcome.note = "gtlsserver did not start";
    return outcome;
  }
  // Taken before the client starts, so its handshake counts.
  const std::uint64_t start = monotonic_ns();
  Process client(lab.client_ns(),
                 with_common({"gtlsclient", "-q", "--exit-on-all-streams-close", "--no-quic-dump", "--no-http-dump",
                              "--download=" + download},
                             {address, port, "https://" + address + ":" + port + "/" + job.name}),
                 job.work_dir + "/examples-client.log");
  const auto status = client.wait(job.limit);
  outcome.seconds = seconds_since(start);
  // An empty status, meaning the limit was reached, also differs from 0.
  outcome.complete = status == 0;
  if (!status) outcome.note = "given up after the time limit";
  else if (*status != 0) outcome.note = "gtlsclient exited with " + std::to_string(*status);
  client.stop();
  server.stop();
  // Done after a failed client too, so that a partial copy is accounted for.
  check_copy(download + "/" + job.name, job, outcome);
  return outcome;
}

}  // namespace nq::bench
