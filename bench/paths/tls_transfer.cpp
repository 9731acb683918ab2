/*
 * Sends a file held in memory over TLS on TCP between two child processes, one per host, as a
 * timed transfer. The server child says "ready" once it listens; the parent then starts the clock
 * and the client child. The client sends everything, closes its sending side and waits for a
 * one-byte receipt, which the server sends after writing the whole copy. The measured time thus
 * ends with delivery, not when the last bytes enter a socket buffer. Exceptions in the parent's
 * steps become the outcome's note, and the copy is checked either way.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "child.hpp"
#include "measure.hpp"
#include "sockets.hpp"
#include "tls/tcp_handshake.hpp"
#include "tls/tls_session.hpp"
#include "tls_records.hpp"
#include "transfer.hpp"

namespace nq::bench {
namespace {

constexpr std::uint16_t kPort = 4435;

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The forked side is single-threaded: the whole process moves to the host's namespace.
void enter_namespace(const std::string& ns) {
  // A socket belongs to the namespace in which it was created, so this must come before any socket
  // call. Only the network changes: file paths stay the same, and the parent can read the copy.
  const Fd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) fail_errno("entering namespace " + ns);
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port goes out high byte first: 4435 is 0x1153, stored as 11 53.
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return addr;
}

// Pins the congestion control so that the system's default has no influence on the result. The
// length leaves out the final null: 5 of the 6 bytes.
void use_cubic(const Fd& fd) {
  const char name[] = "cubic";
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, name, sizeof name - 1) != 0) fail_errno("TCP_CONGESTION");
}

// write may take less than asked: if 100000 of 262144 bytes go out, the loop continues with the
// remaining 162144. An interrupted call is repeated, and any other failure throws.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno("writing the copy");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void serve(const std::string& ns, const std::string& ip, const Keys& keys, const std::string& copy,
           std::chrono::milliseconds limit, Link& link) {
  enter_namespace(ns);
  const auto config = server_config(keys);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = address_of(ip, kPort);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_errno("bind");
  if (::listen(listener.get(), 4) != 0) fail_errno("listen");
  // Sent after listen, when the kernel already queues connections. A client started earlier could
  // be refused.
  link.send("ready");
  // accept would block for good if the client failed before connecting; poll bounds that wait by
  // the limit.
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) throw std::runtime_error("no connection came");
  Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) fail_errno("accept");
  use_cubic(connection);
  set_io_timeout(connection, limit);
  auto session = take(config->new_session(tls::TransportMode::Tcp));
  check_gnutls(tls::tcp_handshake(*session, connection.get()), "handshake");
  const Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) fail_errno("creating the copy");
  std::vector<std::uint8_t> buffer(256 * 1024);
  // A double counts whole bytes exactly up to 2^53.
  double received = 0;
  // A return of 0 ends the loop; the client brings that about by closing its sending side after
  // the last record.
  while (const std::size_t n = receive_some(session->native(), buffer.data(), buffer.size())) {
    write_all(out.get(), buffer.data(), n);
    received += static_cast<double>(n);
  }
  // The receipt's value is not examined; its arrival after the last write_all is what tells the
  // client that the copy is complete.
  const std::uint8_t receipt = 1;
  send_all(session->native(), &receipt, 1);
  link.report("bytes", received);
}

void send_file(const std::string& ns, const std::string& ip, const Keys& keys, const std::vector<std::uint8_t>& content,
               std::chrono::milliseconds limit) {
  enter_namespace(ns);
  const auto config = client_config(keys);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail_errno("socket");
  use_cubic(fd);
  // Without TCP_NODELAY a short last segment could be held until earlier data is acknowledged,
  // adding a round trip to the time on a delayed path.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_io_timeout(fd, limit);
  const sockaddr_in addr = address_of(ip, kPort);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_errno("connect");
  auto session = take(config->new_session("", tls::TransportMode::Tcp));
  check_gnutls(tls::tcp_handshake(*session, fd.get()), "handshake");
  gnutls_session_t s = session->native();
  send_records(s, content.data(), content.size());
  // GNUTLS_SHUT_WR ends just the sending direction and does not wait for the peer's close, so the
  // session can still read the receipt. Without this step the server would go on waiting for data
  // and never send one.
  check_gnutls(gnutls_bye(s, GNUTLS_SHUT_WR), "close_notify");
  std::uint8_t receipt = 0;
  if (receive_some(s, &receipt, 1) != 1) throw std::runtime_error("no receipt from the server");
}

}  // namespace

Outcome TlsTransfer::run(const Lab& lab, const Job& job, const std::vector<std::uint8_t>& content) const {
  Outcome outcome;
  // The copy's path is the same for each run in a work directory, so an old file is removed before
  // it could pass as this run's.
  const std::string copy = job.work_dir + "/tls-received";
  ::unlink(copy.c_str());
  const std::string ip = lab.server_address();
  const std::string server_ns = lab.server_ns(), client_ns = lab.client_ns();
  const auto limit = job.limit;
  Child server("tls server", [&](Link& link) { serve(server_ns, ip, keys_, copy, limit, link); });
  // A first value in case the server never gets ready; it is taken again after "ready", so a
  // normal run does not count the server's start.
  std::uint64_t start = monotonic_ns();
  try {
    expect_line(server.link(), "ready", std::chrono::seconds(10));
    start = monotonic_ns();
    Child client("tls client", [&](Link&) { send_file(client_ns, ip, keys_, content, limit); });
    client.finish(limit);
    // Read before server.finish, so the server's exit is not part of the time.
    outcome.seconds = seconds_since(start);
    outcome.complete = true;
    server.finish(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    outcome.seconds = seconds_since(start);
    outcome.note = e.what();
  }
  check_copy(copy, job, outcome);
  return outcome;
}

}  // namespace nq::bench
