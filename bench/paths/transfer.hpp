// One file sent from the client host to the server host over the lab's shaped path, by one of
// three programs: the library's own tool, TLS 1.3 over TCP, or ngtcp2's example pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_keys.hpp"
#include "lab.hpp"

namespace nq::bench {

struct Job {
  std::string file;     // the content, inside `site`
  std::string name;     // its name there
  std::string site;     // the directory the example server serves
  std::uint64_t bytes = 0;
  std::string digest;   // SHA-256 of the content
  std::string work_dir;  // for received copies, keys and logs
  std::chrono::milliseconds limit{0};  // a transfer still running then is given up
};

struct Outcome {
  double seconds = 0;           // from the client's start to its end, or until given up
  std::uint64_t delivered = 0;  // bytes the server holds at the end
  bool complete = false;        // the client reported success within the limit
  bool intact = false;          // what the server holds is the whole file, byte for byte
  std::string note;             // why not, when not
};

// norvane-quic listen --out-dir / connect --file.
class OursTransfer {
 public:
  // Makes both seed files with the tool.
  OursTransfer(std::string tool, const std::string& work_dir);
  Outcome run(const Lab& lab, const Job& job) const;

 private:
  std::string tool_, client_seed_, server_seed_, server_id_;
};

// gtlsserver serving the site, gtlsclient downloading the file, the library's cipher and windows.
class ExamplesTransfer {
 public:
  // Throws when the programs are missing.
  explicit ExamplesTransfer(const std::string& work_dir);
  Outcome run(const Lab& lab, const Job& job) const;

 private:
  std::string key_, certificate_;
};

// TLS 1.3 over TCP (the kernel's CUBIC) through the library's own session factory in TCP mode:
// same priorities, raw Ed25519 keys both ways and cipher as the QUIC connections. Each side is a
// forked copy of this program that entered its host's namespace.
class TlsTransfer {
 public:
  explicit TlsTransfer(Keys keys) : keys_(keys) {}
  // `content` is the file, read beforehand so that the clock does not include reading it.
  Outcome run(const Lab& lab, const Job& job, const std::vector<std::uint8_t>& content) const;

 private:
  Keys keys_;
};

// The server's copy: size, and whether it is intact.
void check_copy(const std::string& path, const Job& job, Outcome& outcome);

// Waits until the process has a socket of `protocol` ("udp" or "tcp") bound to `port`; false when
// it ended or `limit` passed first.
bool wait_bound(Process& process, const std::string& protocol, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace nq::bench
