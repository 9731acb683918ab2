"""expose and forward as a user runs them: two tool processes, TCP servers and clients on
127.0.0.1, and the QUIC connection between the two over real UDP.

    tunnel_test.py NORVANE_QUIC [BULK_BYTES] [TEST ...]
"""
import hashlib
import http.server
import os
import re
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tcp_servers  # noqa: E402
from tunnel_case import (BULK_BYTES, DEADLINE, EXIT_ADDRESS, EXIT_CONNECTION, EXIT_USAGE, TOOL,  # noqa: E402
                         TunnelTestCase, main, tool)


class Carrying(TunnelTestCase):
    def test_http_server_by_host_name(self):
        site = self.path("site")
        os.mkdir(site)
        body = os.urandom(1024 * 1024 + 3)
        with open(os.path.join(site, "file.bin"), "wb") as page:
            page.write(body)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=site, **kwargs)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        # localhost may resolve to ::1 first, where nothing listens: the next address is tried.
        exposer, quic = self.expose(f"localhost:{httpd.server_address[1]}")
        _, (host, port) = self.forward(quic.replace("127.0.0.1", "localhost"), listen="localhost:0")
        url_host = f"[{host}]" if ":" in host else host
        for _ in range(3):
            with urllib.request.urlopen(f"http://{url_host}:{port}/file.bin", timeout=DEADLINE) as response:
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), body)
        with self.assertRaises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(f"http://{url_host}:{port}/missing", timeout=DEADLINE)
        self.assertEqual(missing.exception.code, 404)

    def test_half_close_both_ways(self):
        # The client finishes first and still reads the whole reply, sent only after its finish.
        sink = self.server(tcp_servers.digest_sink)
        local = self.tunnel(sink.address)
        payload = os.urandom(3 * 1024 * 1024 + 5)
        reply = self.exchange(local, payload)
        self.assertEqual(reply.decode(), f"{len(payload)} {hashlib.sha256(payload).hexdigest()}\n")

        # The target finishes first; the client sees the end and can still send.
        target = self.server(tcp_servers.banner_then_read)
        self.exposer.terminate()
        self.forwarder.terminate()
        local = self.tunnel(target.address)
        conn = self.connect(local)
        self.assertEqual(self.read_to_end(conn), b"hello from the target\n")
        late = os.urandom(200 * 1024)
        conn.sendall(late)
        conn.shutdown(socket.SHUT_WR)
        self.assertEqual(target.next_event(DEADLINE), ("read_after_finish", len(late), hashlib.sha256(late).hexdigest()))
        self.assertEqual(conn.recv(1), b"")

    def test_64_connections_at_once_on_one_quic_connection(self):
        echo = self.server(tcp_servers.echo)
        local = self.tunnel(echo.address)
        payloads = [os.urandom(256 * 1024 + i) for i in range(64)]
        replies = [None] * len(payloads)
        # All connected before any sends, so that all 64 are open at the same time.
        conns = [self.connect(local) for _ in payloads]
        barrier = threading.Barrier(len(conns))

        def run(i):
            barrier.wait(DEADLINE)
            conns[i].sendall(payloads[i])
            conns[i].shutdown(socket.SHUT_WR)
            replies[i] = self.read_to_end(conns[i])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(conns))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE * 2)
        for i, payload in enumerate(payloads):
            self.assertEqual(replies[i], payload, f"connection {i}")
        self.assertEqual(self.exposer.terminate(), 0)
        log = self.exposer.stderr.text()
        self.assertEqual(log.count("accepted from"), 1, log)
        self.assertEqual(len(re.findall(r"stream \d+ opened: connecting to", log)), 64, log)
        self.assertEqual(len(re.findall(r"stream \d+ closed; ", log)), 64, log)

    def test_bulk_transfer_both_ways(self):
        sink = self.server(tcp_servers.digest_sink)
        local = self.tunnel(sink.address)
        expected = hashlib.sha256()
        for index in range(BULK_BYTES // tcp_servers.CHUNK):
            expected.update(tcp_servers.pattern_block(index))
        expected = expected.hexdigest()

        conn = self.connect(local)
        started = time.monotonic()
        for index in range(BULK_BYTES // tcp_servers.CHUNK):
            conn.sendall(tcp_servers.pattern_block(index))
        conn.shutdown(socket.SHUT_WR)
        reply = conn.recv(200)
        upload = time.monotonic() - started
        self.assertEqual(reply.decode(), f"{BULK_BYTES} {expected}\n")

        source = self.server(tcp_servers.pattern_source(BULK_BYTES))
        self.exposer.terminate()
        self.forwarder.terminate()
        local = self.tunnel(source.address)
        conn = self.connect(local)
        started = time.monotonic()
        total, digest = tcp_servers.read_all(conn)
        download = time.monotonic() - started
        self.assertEqual((total, digest), (BULK_BYTES, expected))
        mib = BULK_BYTES / (1024 * 1024)
        print(f"\n{mib:.0f} MiB through the tunnel: to the target in {upload:.2f} s ({mib / upload:.0f} MiB/s), "
              f"from it in {download:.2f} s ({mib / download:.0f} MiB/s)", file=sys.stderr)


class Resets(TunnelTestCase):
    def test_client_reset_reaches_the_target(self):
        watcher = self.server(tcp_servers.watch_for_reset)
        local = self.tunnel(watcher.address)
        conn = self.connect(local)
        conn.sendall(b"some bytes first\n")
        # The reset ends a connection the target already has.
        self.assertEqual(watcher.next_event(DEADLINE), ("receiving", b"some bytes first\n"))
        tcp_servers.reset(conn)
        self.assertEqual(watcher.next_event(DEADLINE), ("reset_seen",))
        self.exposer.stderr.expect(r"stream \d+ reset by the peer: its TCP connection was reset")

    def test_reset_of_an_idle_connection_reaches_the_target(self):
        # Nothing moves when the client resets (it has finished sending, the target has not
        # answered yet): the reset is carried all the same.
        waiter = self.server(tcp_servers.read_then_wait)
        local = self.tunnel(waiter.address)
        conn = self.connect(local)
        conn.sendall(b"request\n")
        conn.shutdown(socket.SHUT_WR)
        self.assertEqual(waiter.next_event(DEADLINE), ("eof", 8))
        tcp_servers.reset(conn)
        # Linux reports a reset that comes after the end of input as EPIPE.
        self.assertIn(waiter.next_event(DEADLINE), {("error", "ECONNRESET"), ("error", "EPIPE")})

    def test_stopping_forward_resets_what_it_carried(self):
        # The QUIC connection ends (code 0) with the stream unfinished: the target must see a
        # reset, never an orderly end that would pass a cut transfer for a complete one.
        watcher = self.server(tcp_servers.watch_for_reset)
        local = self.tunnel(watcher.address)
        conn = self.connect(local)
        conn.sendall(b"part of a transfer\n")
        self.assertEqual(watcher.next_event(DEADLINE), ("receiving", b"part of a transfer\n"))
        self.assertEqual(self.forwarder.terminate(), 0)
        self.assertEqual(watcher.next_event(DEADLINE), ("reset_seen",))
        self.exposer.stderr.expect(r"stream \d+ reset")
        self.exposer.stderr.expect(r'closed: code 0, reason "forwarding stopped"')

    def test_target_reset_reaches_the_client(self):
        resetter = self.server(tcp_servers.reset_after_hello)
        local = self.tunnel(resetter.address)
        conn = self.connect(local)
        conn.sendall(b"hello")
        with self.assertRaises(ConnectionResetError):
            while conn.recv(65536):
                pass
        self.assertEqual(resetter.next_event(DEADLINE), ("reset_sent",))
        self.forwarder.stderr.expect(r"stream \d+ reset by the peer: its TCP connection was reset")

    def test_unreachable_target_resets_the_client(self):
        closed = socket.create_server(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        local = self.tunnel(f"127.0.0.1:{port}")
        conn = self.connect(local)
        with self.assertRaises(ConnectionResetError):
            while conn.recv(65536):
                pass
        self.exposer.stderr.expect(rf"cannot connect to 127\.0\.0\.1:{port}: Connection refused")
        self.forwarder.stderr.expect(r"reset by the peer: it could not connect to its target")


class Admission(TunnelTestCase):
    def test_refused_peer(self):
        stranger = self.keygen("stranger.seed")
        echo = self.server(tcp_servers.echo)
        exposer, quic = self.expose(echo.address)
        forwarder = harness.Process([TOOL, "forward", "--seed", self.path("stranger.seed"), "--peer", self.server_id,
                                     quic, "--listen", "127.0.0.1:0"])
        self.addCleanup(forwarder.kill)
        self.assertEqual(forwarder.wait(), EXIT_CONNECTION)
        self.assertIn(f"connection to {quic} failed: QUIC connection error", forwarder.stderr.text())
        self.assertIn(f"the exposing side's PeerId and that it admits ours, {stranger}", forwarder.stderr.text())
        self.assertEqual(exposer.terminate(), 0)
        self.assertNotIn("accepted from", exposer.stderr.text())

    def test_usage_and_address_errors(self):
        seed = self.path("server.seed")
        cases = [
            (("expose", "--seed", seed, "--bind", "127.0.0.1:0", "--to", "127.0.0.1:1"), EXIT_USAGE, "--allow-any"),
            (("expose", "--seed", seed, "--bind", "127.0.0.1:0", "--allow-any"), EXIT_USAGE, "--to is required"),
            (("expose", "--seed", seed, "--bind", "127.0.0.1:0", "--allow-any", "--to", "nowhere"), EXIT_ADDRESS,
             "invalid target address 'nowhere': expected host:port"),
            (("expose", "--seed", seed, "--bind", "127.0.0.1:0", "--allow-any", "--to", "no-such-host.invalid:80"),
             EXIT_ADDRESS, "cannot resolve target address 'no-such-host.invalid:80'"),
            (("forward", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:9", "--listen", "::1:80"), EXIT_ADDRESS,
             "an IPv6 address goes in brackets"),
            (("forward", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:9", "--listen", "127.0.0.1:65536"),
             EXIT_ADDRESS, "invalid listen address '127.0.0.1:65536': port out of range"),
            # Ports are numbers, as for connect; port 0 only where something listens.
            (("expose", "--seed", seed, "--bind", "127.0.0.1:0", "--allow-any", "--to", "127.0.0.1:http"),
             EXIT_ADDRESS, "invalid target address '127.0.0.1:http': the port is not a number"),
            (("forward", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:0", "--listen", "127.0.0.1:0"), EXIT_ADDRESS,
             "invalid peer address '127.0.0.1:0': port out of range"),
            (("forward", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:9"), EXIT_USAGE, "--listen is required"),
        ]
        for argv, code, message in cases:
            with self.subTest(argv=argv):
                result = tool(*argv)
                self.assertEqual(result.returncode, code, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())
        taken = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(taken.close)
        result = tool("forward", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:9", "--listen",
                      f"127.0.0.1:{taken.getsockname()[1]}")
        self.assertEqual(result.returncode, EXIT_ADDRESS, result.stderr.decode())
        self.assertIn("Address already in use", result.stderr.decode())


class Reconnecting(TunnelTestCase):
    def test_forward_reconnects_after_the_exposing_side_restarts(self):
        echo = self.server(tcp_servers.echo)
        exposer, quic = self.expose(echo.address)
        forwarder, local = self.forward(quic)
        self.assertEqual(self.exchange(local, b"before\n"), b"before\n")
        # A connection open when the tunnel goes is reset: its bytes cannot be resumed.
        open_conn = self.connect(local)
        open_conn.sendall(b"x")
        self.assertEqual(open_conn.recv(1), b"x")

        self.assertEqual(exposer.terminate(), 0)
        # Reset by the exposing side as it stops, or cut short by the end of the connection.
        forwarder.stderr.expect(r"stream \d+ reset.*; 1 bytes to the peer, 1 from it")
        forwarder.stderr.expect(r"lost: code 0, reason \"endpoint closed\"; reconnecting")
        with self.assertRaises(ConnectionResetError):
            open_conn.recv(1)
        # Made while the tunnel is down: it waits, and is carried once the tunnel is back.
        waiting = self.connect(local)
        waiting.sendall(b"made while down\n")
        waiting.shutdown(socket.SHUT_WR)
        forwarder.stderr.expect(r"^a TCP connection waits for the tunnel$")
        self.expose(echo.address, bind=quic)
        forwarder.stderr.expect(rf"reconnected to {re.escape(quic)}, peer verified as {self.server_id}$")
        self.assertEqual(waiting.recv(100), b"made while down\n")
        self.assertEqual(self.exchange(local, b"after\n"), b"after\n")


if __name__ == "__main__":
    main()
