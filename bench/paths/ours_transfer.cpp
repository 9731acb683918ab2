/*
 * Times a file transfer made by an external command-line tool, run as a listener on one host and a
 * client on the other. The constructor creates a seed for each side and keeps the server's id,
 * which the client needs to name its peer. Each run waits for the listener's port, times the
 * client until it exits, then checks the received file. Runs on one lab share a port, so they must
 * not overlap.
 */
#include <filesystem>
#include <stdexcept>

#include "measure.hpp"
#include "netlab/command.hpp"
#include "transfer.hpp"

namespace nq::bench {
namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t kPort = 4433;

}  // namespace

OursTransfer::OursTransfer(std::string tool, const std::string& work_dir)
    : tool_(std::move(tool)), client_seed_(work_dir + "/client.seed"), server_seed_(work_dir + "/server.seed") {
  netlab::must({tool_, "keygen", client_seed_});
  const netlab::CommandResult keygen = netlab::run_command({tool_, "keygen", server_seed_});
  if (keygen.status != 0) throw std::runtime_error("norvane-quic keygen failed");
  // Trimming comes first, or the search for the last separator would find the trailing newline and
  // leave an empty id. The id is the last word of the output: "id: abc" gives "abc", and a lone
  // word is taken whole.
  std::string id = keygen.output;
  // keygen prints the PeerId.
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  server_id_ = id.substr(id.find_last_of(" \n") == std::string::npos ? 0 : id.find_last_of(" \n") + 1);
  if (server_id_.size() != 64) throw std::runtime_error("unexpected keygen output: " + id);
}

Outcome OursTransfer::run(const Lab& lab, const Job& job) const {
  Outcome outcome;
  const std::string out_dir = job.work_dir + "/ours-received";
  // Emptying the directory keeps an earlier run's file from being taken for this run's copy.
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  const std::string address = lab.server_address() + ":" + std::to_string(kPort);
  Process server(lab.server_ns(),
                 {tool_, "listen", "--seed", server_seed_, "--bind", address, "--allow-any", "--out-dir", out_dir},
                 job.work_dir + "/ours-listen.log");
  if (!wait_bound(server, "udp", kPort, std::chrono::seconds(10))) {
    outcome.note = "norvane-quic listen did not start";
    return outcome;
  }
  // The clock starts after the listener is bound, so it covers the client's start, handshake and
  // transfer but not the server's start.
  const std::uint64_t start = monotonic_ns();
  Process client(lab.client_ns(),
                 {tool_, "connect", "--seed", client_seed_, "--peer", server_id_, address, "--file", job.file, "--uni"},
                 job.work_dir + "/ours-connect.log");
  const auto status = client.wait(job.limit);
  outcome.seconds = seconds_since(start);
  // An empty status, meaning the limit passed, compares unequal to 0, so a timeout counts as
  // incomplete.
  outcome.complete = status == 0;
  if (!status) outcome.note = "given up after the time limit";
  else if (*status != 0) outcome.note = "norvane-quic connect exited with " + std::to_string(*status);
  client.stop();
  server.stop();
  std::string copy;
  // The received file's name is not assumed. With nothing received the path stays empty and
  // check_copy records zero bytes.
  for (const auto& entry : fs::directory_iterator(out_dir)) copy = entry.path();
  check_copy(copy, job, outcome);
  return outcome;
}

}  // namespace nq::bench
