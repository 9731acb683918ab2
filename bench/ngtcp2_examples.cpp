/*
 * Times one HTTP/3 download between two installed programs run as child processes. examples_bulk
 * builds a temporary site, starts the server on a free loopback port, waits until the kernel lists
 * that port and proves the setup with a small download before the timed one. Process collects the
 * exit status and CPU time that become the result. The server is declared after the site, so on
 * any exit it is killed before its files are removed.
 */
#include "ngtcp2_examples.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "self_signed.hpp"
#include "sockets.hpp"

namespace nq::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library's cipher (its first suite) and flow-control windows.
const std::vector<std::string> kCommonFlags = {
    "--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM",
    "--max-data=16M", "--max-stream-data-bidi-local=8M", "--max-stream-data-bidi-remote=8M",
    "--max-window=64M", "--max-stream-window=32M"};
constexpr std::uint64_t kCheckBytes = 100'000;

// The two fixed directories are searched before PATH, so a copy there wins.
std::string find_program(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    // For "a:b" this takes "a", then "b": the missing last colon is capped to the length 3, and
    // start becomes 4, which ends the loop.
    for (std::size_t start = 0; start <= p.size();) {
      const std::size_t end = std::min(p.find(':', start), p.size());
      dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& dir : dirs)
    if (const fs::path candidate = fs::path(dir) / name; ::access(candidate.c_str(), X_OK) == 0) return candidate;
  throw std::runtime_error(name + " not installed (Debian packages ngtcp2-server, ngtcp2-client)");
}

// A temporary document root with the served files, removed at the end.
class Site {
 public:
  explicit Site(std::uint64_t bytes) {
    std::string pattern = (fs::temp_directory_path() / "norvane-bench-XXXXXX").string();
    // mkdtemp writes the final name into the pattern, so dir_ is set only afterwards. The path
    // helpers below depend on dir_.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directory(htdocs());
    fs::create_directory(downloads());
    write_key_and_certificate(key(), certificate());
    // Sparse: served from the page cache without touching the disk.
    std::ofstream(htdocs() / "blob").close();
    fs::resize_file(htdocs() / "blob", bytes);
    std::ofstream(htdocs() / "check").close();
    fs::resize_file(htdocs() / "check", kCheckBytes);
  }
  // A copy would remove the same directory a second time.
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() {
    // The error_code form keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path htdocs() const { return dir_ / "htdocs"; }
  fs::path downloads() const { return dir_ / "downloads"; }
  fs::path key() const { return dir_ / "key.pem"; }
  fs::path certificate() const { return dir_ / "cert.pem"; }

 private:
  fs::path dir_;
};

// Owns one child from fork to reaping. pid_ is positive while the child is unreaped and -1
// afterwards, so that the destructor cannot signal a process that has since received the same
// number.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child dies with its parent, writes to /dev/null and inherits no other descriptors. execv
    // does not search PATH, so argv[0] must be a full path, as find_program returns. _exit keeps a
    // failed exec from running the parent's cleanup in the child.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close_range(3, ~0u, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  struct Exit {
    // The raw wait status, not the exit code: 0 is a normal exit with code 0, while exit code 1
    // appears as 256.
    int status;
    double cpu_seconds;
  };

  // Waits for the end, killing the process when it has not ended within `limit`.
  Exit wait(std::chrono::milliseconds limit) {
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000u;
    for (;;) {
      int status = 0;
      rusage usage{};
      // wait4 also reports the child's resource usage, which waitpid does not. With WNOHANG it
      // returns 0 while the child runs.
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        pid_ = -1;
        auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
        return {status, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
      }
      // The loop goes on after the kill so that the child is still reaped; its status then holds
      // the signal and is not 0.
      if (monotonic_ns() > deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(1ms);
    }
  }

  Exit stop() {
    ::kill(pid_, SIGTERM);
    return wait(5s);
  }

 private:
  pid_t pid_ = -1;
};

// Whether something listens on 127.0.0.1:port over UDP.
bool udp_port_bound(std::uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);)
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

// Puts the shared flags between a program's own options and its positional arguments.
std::vector<std::string> with_common(std::vector<std::string> args, std::vector<std::string> tail) {
  args.insert(args.end(), kCommonFlags.begin(), kCommonFlags.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

}  // namespace

Metrics examples_bulk(const Plan& plan) {
  const std::string server_program = find_program("gtlsserver");
  const std::string client_program = find_program("gtlsclient");
  const Site site(plan.bulk_bytes);
  std::uint16_t port = 0;
  {
    const Fd probe = udp_bind();  // a free port, released for the server
    port = local_port(probe);
  }
  const std::string p = std::to_string(port);
  const std::string base = "https://127.0.0.1:" + p + "/";
  Process server(with_common({server_program, "-q", "-d", site.htdocs()},
                             {"127.0.0.1", p, site.key(), site.certificate()}));
  for (const std::uint64_t deadline = monotonic_ns() + 5'000'000'000u; !udp_port_bound(port);) {
    if (monotonic_ns() > deadline) throw std::runtime_error("gtlsserver did not start");
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<std::string> client_head = {client_program, "-q", "--exit-on-all-streams-close",
                                                "--no-quic-dump", "--no-http-dump"};
  // The download path and flags work: a small file arrives whole.
  {
    Process check(with_common(client_head, {"--download=" + site.downloads().string(), "127.0.0.1", p, base + "check"}));
    const Process::Exit end = check.wait(30s);
    std::error_code ec;
    // A missing file makes file_size return its error value, which differs from kCheckBytes, so it
    // fails here too.
    if (end.status != 0 || fs::file_size(site.downloads() / "check", ec) != kCheckBytes)
      throw std::runtime_error("gtlsclient check download failed");
  }
  // Taken before the fork, so program start and handshake count.
  const std::uint64_t start = monotonic_ns();
  Process client(with_common(client_head, {"127.0.0.1", p, base + "blob"}));
  const Process::Exit end = client.wait(plan.run_limit());
  const double seconds = seconds_since(start);
  if (end.status != 0) throw std::runtime_error("gtlsclient failed");
  // Usage is known only once the server has ended. It covers its whole life, the check download
  // included.
  const Process::Exit served = server.stop();
  const double gib = static_cast<double>(plan.bulk_bytes) / kGiB;
  // Megabytes, not megabits: 1073741824 bytes in 2 s give about 537.
  return {{"mbps", static_cast<double>(plan.bulk_bytes) / 1e6 / seconds},
          {"client_cpu_s_per_gib", end.cpu_seconds / gib},
          {"server_cpu_s_per_gib", served.cpu_seconds / gib}};
}

}  // namespace nq::bench
