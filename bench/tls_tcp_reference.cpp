/*
 * Measures TLS 1.3 over loopback TCP in four workloads: bulk rate, handshake rate, round trips on
 * an idle connection and round trips beside a bulk transfer. Each workload starts a server Child
 * that sends its port over its link, then a client Child that connects to that port. The client is
 * finished first, because its closing connections or a later stop message let the server end. Both
 * sides report named metrics, which the workload converts or merges into its result.
 */
#include "tls_tcp_reference.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "measure.hpp"
#include "sockets.hpp"
#include "tls/tcp_handshake.hpp"
#include "tls/tls_session.hpp"
#include "tls_records.hpp"

namespace nq::bench {
namespace {

using namespace std::chrono_literals;
using SessionPtr = std::unique_ptr<tls::TlsSession>;

// Both ends count messages by this size, so client and server must use the same value.
constexpr std::size_t kRttMessage = 64;
constexpr int kRttWarmup = 200;
constexpr int kLoadedRttWarmup = 20;
constexpr auto kLoadWarmup = 200ms;  // the bulk transfer reaches its pace before round trips are timed
// The first byte of a round-trip workload's connection says what the server does with the rest.
constexpr std::uint8_t kEchoRole = 'E', kSinkRole = 'S';

// Makes a failed handshake an exception. The handshake server calls tcp_handshake directly
// instead, since there one bad connection should not end the run.
void handshake(tls::TlsSession& session, const Fd& fd) { check_gnutls(tls::tcp_handshake(session, fd.get()), "handshake"); }

// For fixed-size messages, where an end of stream before the last byte is an error and not a
// normal close.
void receive_exact(gnutls_session_t s, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = receive_some(s, data, size);
    if (n == 0) throw std::runtime_error("connection ended early");
    data += n;
    size -= n;
  }
}

// Whole records, several per write, as a tuned TLS sender does.
void send_bulk(gnutls_session_t s, std::uint64_t bytes) {
  // One buffer serves for every record, so producing the data costs nothing during the timed
  // transfer. 256 MiB goes out as 16384 records in 1024 flushes.
  const std::vector<std::uint8_t> record(kRecordSize, 0x5a);
  while (bytes > 0) {
    gnutls_record_cork(s);
    for (std::size_t i = 0; i < kRecordsPerFlush && bytes > 0; ++i) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kRecordSize));
      send_all(s, record.data(), n);
      bytes -= n;
    }
    check_gnutls(gnutls_record_uncork(s, GNUTLS_RECORD_WAIT), "uncork");
  }
}

// Members are destroyed in reverse order, so the session goes before the socket it runs over.
struct ServerConnection {
  Fd fd;
  SessionPtr session;
};

// Accepts in slices of 100 ms because tcp_accept can come back empty early, when another thread
// won the connection; only the deadline ends the wait. The handshake is complete when this
// returns.
ServerConnection accept_one(const Fd& listener, const ServerConfig& config, std::chrono::milliseconds limit) {
  ServerConnection c;
  const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000u;
  while (!c.fd.valid()) {
    if (monotonic_ns() > deadline) throw std::runtime_error("no connection came");
    c.fd = tcp_accept(listener, 100ms);
  }
  set_io_timeout(c.fd, limit);
  c.session = take(config.new_session(tls::TransportMode::Tcp));
  handshake(*c.session, c.fd);
  return c;
}

// Declared in the same order as ServerConnection, for the same reason.
struct ClientConnection {
  Fd fd;
  SessionPtr session;
};

ClientConnection connect_one(std::uint16_t port, const ClientConfig& config, std::chrono::milliseconds limit) {
  ClientConnection c;
  c.fd = tcp_connect(port);
  set_io_timeout(c.fd, limit);
  c.session = take(config.new_session("", tls::TransportMode::Tcp));
  handshake(*c.session, c.fd);
  return c;
}

// Runs `work(i)` on `count` threads and rethrows the first failure.
template <class Work>
void on_threads(int count, Work work) {
  // One slot per thread, so no lock is needed, and the slots are read only after the joins. The
  // failure rethrown is that of the lowest index, not the earliest in time, and only its message
  // survives.
  std::vector<std::string> failures(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      try {
        work(i);
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures)
    if (!f.empty()) throw std::runtime_error(f);
}

// The server's end of a round-trip workload: by the connection's first byte, echoes 64-byte
// messages until the client's close (0), or reads to the client's close and answers one byte (the
// rate it read at, MB/s).
double serve_round_trips(ServerConnection& c) {
  // The role comes from the connection itself, so it does not matter which server thread accepted
  // which client.
  gnutls_session_t s = c.session->native();
  std::uint8_t role = 0;
  receive_exact(s, &role, 1);
  if (role == kSinkRole) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    const std::uint64_t start = monotonic_ns();
    std::uint64_t bytes = 0;
    for (std::size_t n; (n = receive_some(s, buffer.data(), buffer.size())) > 0;) bytes += n;
    // Taken at the end of the stream, before the acknowledgement, so that the closing exchange
    // does not lower the rate.
    const double seconds = seconds_since(start);
    const std::uint8_t ack = 1;
    send_all(s, &ack, 1);
    // The rate is already known here, so an error while the client closes is ignored.
    try {
      receive_some(s, buffer.data(), buffer.size());  // the client's close
    } catch (const std::exception&) {
    }
    // Decimal megabytes: 3 GB read in 2 s gives 1500.
    return static_cast<double>(bytes) / 1e6 / seconds;
  }
  std::uint8_t message[kRttMessage];
  for (;;) {
    // A read may return part of a message, so the pieces are gathered until all 64 bytes are
    // there. An end of stream returns 0, which also serves as this role's rate.
    std::size_t have = 0;
    while (have < kRttMessage) {
      const std::size_t n = receive_some(s, message + have, kRttMessage - have);
      if (n == 0) return 0;
      have += n;
    }
    send_all(s, message, kRttMessage);
  }
}

// The client's end: `warmup` untimed exchanges, then timed ones until `exchanges` or `deadline_ns`,
// whichever comes first; each sample in microseconds. Ends with the client's close.
std::vector<double> time_round_trips(ClientConnection& c, int warmup, int exchanges, std::uint64_t deadline_ns) {
  gnutls_session_t s = c.session->native();
  send_all(s, &kEchoRole, 1);
  std::uint8_t message[kRttMessage] = {};
  std::vector<double> samples;
  for (int i = 0;; ++i) {
    const std::uint64_t start = monotonic_ns();
    // Neither limit is checked during warmup, so the warmup exchanges run in full even past the
    // deadline. With 200 warmup and 20000 timed exchanges the loop ends at i = 20200. Subtracting
    // warmup from i, not adding it to exchanges, keeps an exchanges of INT_MAX from overflowing.
    if (i >= warmup && (i - warmup >= exchanges || start >= deadline_ns)) break;
    send_all(s, message, kRttMessage);
    receive_exact(s, message, kRttMessage);
    if (i >= warmup) samples.push_back(static_cast<double>(monotonic_ns() - start) / 1e3);
  }
  // Sends close_notify without waiting for the peer's; the echoing server reads it as the end of
  // the stream and returns.
  gnutls_bye(s, GNUTLS_SHUT_WR);
  return samples;
}

}  // namespace

// The clock runs from the moment all connections are ready until every one has its
// acknowledgement. The rate is the sum over all connections, in decimal MB/s, while CPU time is
// given per GiB moved.
Metrics tls_bulk(const Keys& keys, const Plan& plan, int connections) {
  const auto limit = plan.run_limit();
  const std::uint64_t bytes = plan.bulk_bytes;
  Child server("tls server", [&](Link& link) {
    const auto config = server_config(keys);
    Fd listener = tcp_listen();
    link.send("port " + std::to_string(local_port(listener)));
    // Taken before any connection is accepted, so the server's CPU time includes its handshakes;
    // the client's starts after them.
    const double cpu = process_cpu_seconds();
    on_threads(connections, [&](int) {
      ServerConnection c = accept_one(listener, *config, limit);
      std::vector<std::uint8_t> buffer(256 * 1024);
      std::uint64_t received = 0;
      // The amount is agreed beforehand through the plan, so the server knows when to acknowledge
      // without the client closing.
      while (received < bytes) {
        const std::size_t n = receive_some(c.session->native(), buffer.data(), buffer.size());
        if (n == 0) throw std::runtime_error("connection ended early");
        received += n;
      }
      const std::uint8_t ack = 1;
      send_all(c.session->native(), &ack, 1);
      receive_some(c.session->native(), buffer.data(), buffer.size());  // the client's close
    });
    link.report("server_cpu_s", process_cpu_seconds() - cpu);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("tls client", [&](Link& link) {
    const auto config = client_config(keys);
    // Every connection is set up before the clock starts; the first thread starts it.
    std::latch ready(connections);
    double cpu = 0;
    std::uint64_t start = 0;
    on_threads(connections, [&](int i) {
      ClientConnection c;
      try {
        c = connect_one(port, *config, limit);
      } catch (...) {
        // A thread that failed to connect still counts itself off, or the others would wait at the
        // latch forever.
        ready.count_down();
        throw;
      }
      ready.arrive_and_wait();
      // Only one thread writes these two, and they are read after the joins in on_threads.
      if (i == 0) {
        cpu = process_cpu_seconds();
        start = monotonic_ns();
      }
      send_bulk(c.session->native(), bytes);
      std::uint8_t ack = 0;
      // Waiting for the server's byte makes the time cover delivery, not just handing the data to
      // the kernel's send buffer.
      receive_exact(c.session->native(), &ack, 1);
    });
    link.report("seconds", seconds_since(start));
    link.report("client_cpu_s", process_cpu_seconds() - cpu);
  });
  const Metrics c = client.finish(limit);
  const Metrics s = server.finish(limit);
  // Two connections of 1 GiB each in 2 s give 2147.5 MB over 2 s, about 1074 MB/s.
  const double total = static_cast<double>(bytes) * connections;
  return {{"mbps", total / 1e6 / c.at("seconds")},
          {"client_cpu_s_per_gib", c.at("client_cpu_s") / (total / kGiB)},
          {"server_cpu_s_per_gib", s.at("server_cpu_s") / (total / kGiB)}};
}

// Client threads open connections one after another until the time is up, and each counts only
// once the server's first byte has arrived. The server cannot tell when the last one has come, so
// it serves until told to stop.
Metrics tls_handshakes(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("tls handshake server", [&](Link& link) {
    const auto config = server_config(keys);
    Fd listener = tcp_listen();
    link.send("port " + std::to_string(local_port(listener)));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      try {
        // A message and a failed or expired wait have the same effect: the server threads are told
        // to stop.
        link.receive(limit);
      } catch (...) {
      }
      stop = true;
    });
    on_threads(plan.server_threads, [&](int) {
      while (!stop) {
        // The short wait bounds how long an idle thread takes to notice the stop flag.
        Fd fd = tcp_accept(listener, 50ms);
        if (!fd.valid()) continue;
        set_io_timeout(fd, 5s);
        SessionPtr session = take(config->new_session(tls::TransportMode::Tcp));
        if (tls::tcp_handshake(*session, fd.get()) != 0) continue;
        const std::uint8_t welcome = 1;
        send_all(session->native(), &welcome, 1);
      }
    });
    stopper.join();
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("tls handshake client", [&](Link& link) {
    const auto config = client_config(keys);
    std::atomic<std::uint64_t> done{0};
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(plan.handshake_time.count()) * 1'000'000u;
    on_threads(plan.handshake_clients, [&](int) {
      while (monotonic_ns() < deadline) {
        ClientConnection c = connect_one(port, *config, 5s);
        std::uint8_t welcome = 0;
        // In TLS 1.3 the client finishes its side before the server has checked the client's last
        // flight; this byte shows that the server finished too.
        receive_exact(c.session->native(), &welcome, 1);
        abort_on_close(c.fd);
        ++done;
      }
    });
    // Handshakes begun before the deadline are completed and counted, so the division uses the
    // time that really passed, not the planned time.
    link.report("handshakes_per_s", static_cast<double>(done.load()) / seconds_since(start));
  });
  Metrics result = client.finish(limit);
  // Sent only after the client has finished, since stopping earlier would leave its remaining
  // connections unserved.
  server.link().send("stop");
  server.finish(limit);
  return result;
}

Metrics tls_rtt(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("tls echo server", [&](Link& link) {
    const auto config = server_config(keys);
    Fd listener = tcp_listen();
    link.send("port " + std::to_string(local_port(listener)));
    ServerConnection c = accept_one(listener, *config, limit);
    serve_round_trips(c);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("tls echo client", [&](Link& link) {
    const auto config = client_config(keys);
    ClientConnection c = connect_one(port, *config, limit);
    // With the deadline at its maximum, the number of exchanges alone ends the run.
    const std::vector<double> samples =
        time_round_trips(c, kRttWarmup, plan.rtt_exchanges, std::numeric_limits<std::uint64_t>::max());
    link.report("rtt_median_us", median(samples));
    link.report("rtt_p99_us", percentile(samples, 0.99));
  });
  Metrics result = client.finish(limit);
  server.finish(limit);
  return result;
}

// One connection carries an endless bulk transfer while a second one times echoes. The result
// joins the client's round-trip figures with the rate the server read at, which shows how heavy
// the load was.
Metrics tls_rtt_under_load(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("tls loaded echo server", [&](Link& link) {
    const auto config = server_config(keys);
    Fd listener = tcp_listen();
    link.send("port " + std::to_string(local_port(listener)));
    std::array<double, 2> rates{};
    on_threads(2, [&](int i) {
      ServerConnection c = accept_one(listener, *config, limit);
      rates[static_cast<std::size_t>(i)] = serve_round_trips(c);
    });
    // Either thread may have got the bulk connection; the echo side returns 0, so the larger value
    // is the bulk rate.
    link.report("bulk_mbps", std::max(rates[0], rates[1]));
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("tls loaded echo client", [&](Link& link) {
    const auto config = client_config(keys);
    // Both handshakes are done before the load starts, so neither competes with it.
    ClientConnection loaded = connect_one(port, *config, limit);
    ClientConnection timed = connect_one(port, *config, limit);
    std::atomic<bool> stop{false};
    std::string failure;
    // Whole records, several per write, as in the bulk workload, until told to stop.
    std::thread load([&] {
      try {
        gnutls_session_t s = loaded.session->native();
        send_all(s, &kSinkRole, 1);
        const std::vector<std::uint8_t> record(kRecordSize, 0x5a);
        // The flag is checked between flushes, so a batch of 16 records is always sent whole.
        while (!stop) {
          gnutls_record_cork(s);
          for (std::size_t i = 0; i < kRecordsPerFlush; ++i) send_all(s, record.data(), record.size());
          check_gnutls(gnutls_record_uncork(s, GNUTLS_RECORD_WAIT), "uncork");
        }
        // Ends the server's read loop but leaves the other direction open, so the acknowledgement
        // can still be read.
        gnutls_bye(s, GNUTLS_SHUT_WR);
        std::uint8_t ack = 0;
        receive_exact(s, &ack, 1);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    std::vector<double> samples;
    try {
      std::this_thread::sleep_for(kLoadWarmup);
      const std::uint64_t deadline =
          monotonic_ns() + static_cast<std::uint64_t>(plan.loaded_rtt_time.count()) * 1'000'000u;
      // The opposite of tls_rtt: the count is out of reach and the deadline ends the run.
      samples = time_round_trips(timed, kLoadedRttWarmup, std::numeric_limits<int>::max(), deadline);
    } catch (...) {
      // The thread must be joined before the exception leaves, because destroying a joinable
      // std::thread terminates the program.
      stop = true;
      load.join();
      throw;
    }
    stop = true;
    load.join();
    // Written by the load thread, so it is read only after the join.
    if (!failure.empty()) throw std::runtime_error(failure);
    // Possible when the warmup exchanges alone use up the time; there would be nothing to take a
    // median of.
    if (samples.empty()) throw std::runtime_error("no round trip within the time");
    link.report("rtt_median_us", median(samples));
    link.report("rtt_p99_us", percentile(samples, 0.99));
  });
  Metrics result = client.finish(limit);
  result.merge(server.finish(limit));
  return result;
}

}  // namespace nq::bench
