"""The norvane-quic tool as a shell user runs it: real processes, real UDP on loopback.

    cli_test.py [--slow] NORVANE_QUIC NEVER_READING_PEER [DEMO_BYTES]

Without --slow every case runs except those named Slow (they wait out the library's 30-second
idle timeout, or a transfer longer than that); with --slow only those run.
"""
import hashlib
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SLOW = "--slow" in sys.argv[1:]
_ARGS = [arg for arg in sys.argv[1:] if arg != "--slow"]
TOOL = _ARGS[0]
NEVER_READING_PEER = _ARGS[1]
DEMO_BYTES = _ARGS[2] if len(_ARGS) > 2 else None
HEX64 = r"[0-9a-f]{64}"
EXIT_FAILED, EXIT_USAGE, EXIT_SEED_FILE, EXIT_ADDRESS, EXIT_CONNECTION = 1, 2, 3, 4, 5
MiB = 1024 * 1024
# The library ends a connection that has received nothing for this long.
IDLE_TIMEOUT = 30


def tool(*args, input=None):
    return harness.run([TOOL, *args], input=input)


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def keygen(self, name):
        result = tool("keygen", self.path(name))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout.decode().strip()

    def assertFails(self, result, code, message):
        self.assertEqual(result.returncode, code, result.stderr.decode())
        self.assertIn(message, result.stderr.decode())

    def listen(self, seed, *options, host="127.0.0.1", stdout=None):
        """Starts a listener on an ephemeral port of `host`; returns it, its address and PeerId."""
        bind = f"[{host}]" if ":" in host else host
        listener = harness.Process([TOOL, "listen", "--seed", self.path(seed), "--bind", f"{bind}:0", *options],
                                   stdout=stdout)
        self.addCleanup(listener.kill)
        match = listener.stderr.expect(rf"^listening on {re.escape(bind)}:(\d+) as ({HEX64})$")
        return listener, f"{bind}:{match.group(1)}", match.group(2)


class Keys(ToolTestCase):
    def test_keygen_and_id_agree(self):
        peer_id = self.keygen("a.seed")
        self.assertRegex(peer_id, rf"^{HEX64}$")
        info = os.stat(self.path("a.seed"))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        with open(self.path("a.seed")) as seed_file:
            self.assertRegex(seed_file.read(), r"^[0-9a-f]{64}\n$")
        result = tool("id", self.path("a.seed"))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0].split(), ["peer-id", peer_id])
        # The key is the 44-byte Ed25519 SubjectPublicKeyInfo: a fixed 12-byte prefix, then the key.
        self.assertRegex(lines[1], r"^public-key 302a300506032b6570032100[0-9a-f]{64}$")

    def test_keygen_refuses_to_overwrite(self):
        self.keygen("a.seed")
        with open(self.path("a.seed")) as seed_file:
            before = seed_file.read()
        self.assertFails(tool("keygen", self.path("a.seed")), EXIT_SEED_FILE, "already exists; refusing to overwrite")
        with open(self.path("a.seed")) as seed_file:
            self.assertEqual(seed_file.read(), before)

    def test_seed_file_readable_by_others_is_refused(self):
        self.keygen("a.seed")
        seed = self.path("a.seed")
        os.chmod(seed, 0o644)
        self.assertFails(tool("id", seed), EXIT_SEED_FILE,
                         f"seed file {seed} is readable by others (mode 0644); run chmod 600 {seed}")
        os.chmod(seed, 0o640)
        self.assertFails(tool("id", seed), EXIT_SEED_FILE, "(mode 0640); run chmod 600")

    def test_missing_seed_file(self):
        seed = self.path("missing.seed")
        self.assertFails(tool("id", seed), EXIT_SEED_FILE, f"seed file {seed} does not exist")
        self.assertFails(tool("ping", "--seed", seed, "--peer", "0" * 64, "127.0.0.1:9"), EXIT_SEED_FILE,
                         "does not exist")

    def test_malformed_seed_file(self):
        seed = self.path("bad.seed")
        with open(seed, "w") as seed_file:
            seed_file.write("not a seed\n")
        os.chmod(seed, 0o600)
        self.assertFails(tool("id", seed), EXIT_SEED_FILE, "expected 64 hexadecimal digits")

    def test_usage_errors(self):
        self.assertFails(tool("id"), EXIT_USAGE, "missing argument")
        self.assertFails(tool("keygen", "--force", self.path("x")), EXIT_USAGE, "unknown option --force")
        self.assertFails(tool("frobnicate"), EXIT_USAGE, "usage: norvane-quic")
        self.keygen("a.seed")
        self.assertFails(tool("connect", "--seed", self.path("a.seed"), "--peer", "abc", "127.0.0.1:9"), EXIT_USAGE,
                         "invalid peer id 'abc'")
        self.assertFails(tool("listen", "--seed", self.path("a.seed"), "--bind", "127.0.0.1:0"), EXIT_USAGE,
                         "--allow-any")


class PeersCase(ToolTestCase):
    """A server and a client identity, and a random payload file."""

    PAYLOAD_SIZE = 3 * MiB + 17

    def setUp(self):
        super().setUp()
        self.server_id = self.keygen("server.seed")
        self.client_id = self.keygen("client.seed")
        self.payload = self.path("payload.bin")
        with open(self.payload, "wb") as payload:
            payload.write(os.urandom(self.PAYLOAD_SIZE))

    def connect_argv(self, address, *options, seed="client.seed", peer=None):
        return [TOOL, "connect", "--seed", self.path(seed), "--peer", peer or self.server_id, address, *options]

    def connect(self, address, *options, seed="client.seed", peer=None, input=None, timeout=harness.DEADLINE):
        return harness.run(self.connect_argv(address, *options, seed=seed, peer=peer), input=input, timeout=timeout)

    def ping(self, address, *options):
        return tool("ping", "--seed", self.path("client.seed"), "--peer", self.server_id, address, *options)

    def assertSameFile(self, a, b):
        result = harness.run(["cmp", a, b])
        self.assertEqual(result.returncode, 0, result.stdout.decode())


class Transfers(PeersCase):
    def test_file_moves_between_processes_pinned_by_peer_id(self):
        out_dir = self.path("received")
        listener, address, listening_id = self.listen("server.seed", "--allow", self.client_id, "--out-dir", out_dir)
        self.assertEqual(listening_id, self.server_id)
        size = os.path.getsize(self.payload)
        for options in ((), ("--uni",)):
            result = self.connect(address, "--file", self.payload, *options)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertEqual(result.stdout.decode(), f"received {size} bytes\n")
            self.assertRegex(result.stderr.decode(), rf"sent 3\.0 MiB in [0-9.]+ s")
            match = listener.stderr.expect(rf"stream \d+ finished: {size} bytes received to (\S+)$")
            self.assertSameFile(self.payload, match.group(1))
        self.assertEqual(listener.terminate(), 0)
        events = listener.stderr.text()
        self.assertIn(f"accepted from {self.client_id}", events)
        self.assertIn("opened by the peer (bidirectional)", events)
        self.assertIn("opened by the peer (unidirectional)", events)
        self.assertIn('closed: code 0, reason "transfer complete"', events)
        names = os.listdir(out_dir)
        self.assertEqual(len(names), 2)
        self.assertFalse([name for name in names if name.endswith(".part")])

    def test_stdin_to_listener_stdout(self):
        received = self.path("stdout.bin")
        with open(received, "wb") as sink:
            listener = harness.Process([TOOL, "listen", "--seed", self.path("server.seed"), "--bind", "127.0.0.1:0",
                                        "--allow", self.client_id, "--stdout"], stdout=sink)
            self.addCleanup(listener.kill)
            port = listener.stderr.expect(r"^listening on 127\.0\.0\.1:(\d+) ").group(1)
            with open(self.payload, "rb") as payload:
                result = self.connect(f"127.0.0.1:{port}", input=payload.read())
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            listener.stderr.expect(r"finished: \d+ bytes received$")
            self.assertEqual(listener.terminate(), 0)
        self.assertSameFile(self.payload, received)

    def test_echo_sends_the_stream_back(self):
        _, address, _ = self.listen("server.seed", "--allow-any", "--echo")
        echoed = self.path("echoed.bin")
        result = self.connect(address, "--file", self.payload)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(echoed, "wb") as sink:
            sink.write(result.stdout)
        self.assertSameFile(self.payload, echoed)

    def test_refused_peer_says_so(self):
        stranger = self.keygen("stranger.seed")
        _, address, _ = self.listen("server.seed", "--allow", self.client_id)
        result = self.connect(address, seed="stranger.seed", input=b"")
        self.assertFails(result, EXIT_CONNECTION, f"connection to {address} failed: QUIC connection error")
        self.assertIn(f"the listener admits ours, {stranger}", result.stderr.decode())

    def test_pinned_to_another_peer_is_refused(self):
        _, address, _ = self.listen("server.seed", "--allow-any")
        result = self.connect(address, peer=self.client_id, input=b"")
        self.assertFails(result, EXIT_CONNECTION, f"connection to {address} failed: QUIC connection error")

    def test_bad_addresses(self):
        for address in ("localhost", "127.0.0.1", "::1:4433", "[::1]4433", "127.0.0.1:0", "127.0.0.1:65536",
                        "127.0.0.1:http", ":4433"):
            with self.subTest(address=address):
                self.assertFails(self.connect(address, input=b""), EXIT_ADDRESS,
                                 f"invalid remote address '{address}': expected HOST:PORT or [IPV6]:PORT")
        # A name the resolver does not know (RFC 6761 reserves .invalid); a quick resolver timeout
        # keeps a machine without a name server from waiting long.
        unknown = harness.run(self.connect_argv("nowhere.invalid:4433"), input=b"",
                              env=dict(os.environ, RES_OPTIONS="timeout:1 attempts:1"))
        self.assertFails(unknown, EXIT_ADDRESS, "cannot resolve 'nowhere.invalid': ")
        listen = tool("listen", "--seed", self.path("server.seed"), "--bind", "nowhere", "--allow-any")
        self.assertFails(listen, EXIT_ADDRESS, "invalid bind address 'nowhere'")
        _, address, _ = self.listen("server.seed", "--allow-any")
        taken = tool("listen", "--seed", self.path("server.seed"), "--bind", address, "--allow-any")
        self.assertFails(taken, EXIT_ADDRESS, "QUIC I/O or endpoint error")

    def test_ping_over_datagrams_and_a_stream(self):
        _, address, _ = self.listen("server.seed", "--allow", self.client_id, "--echo")
        for options in (("--count", "5"), ("--count", "5", "--stream")):
            result = self.ping(address, *options)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            summary = result.stdout.decode().splitlines()[-1]
            self.assertRegex(summary, r"^5 sent, \d received, \d lost; round trip min [0-9.]+ ms, "
                                      r"median [0-9.]+ ms, p99 [0-9.]+ ms$")

    def test_host_names_are_resolved(self):
        # The first answer of the system's resolver is used, so the listener binds exactly that one.
        first = socket.getaddrinfo("localhost", None, type=socket.SOCK_DGRAM)[0][4][0]
        _, address, _ = self.listen("server.seed", "--allow", self.client_id, "--echo", host=first)
        port = address.rsplit(":", 1)[1]
        result = self.connect(f"localhost:{port}", "--file", self.payload)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(f"connected to localhost:{port} at {address}, peer verified as", result.stderr.decode())
        self.assertEqual(hashlib.sha256(result.stdout).digest(), self.payload_digest())
        ping = self.ping(f" localhost:{port} ", "--count", "2", "--stream")
        self.assertEqual(ping.returncode, 0, ping.stderr.decode())
        self.assertTrue(ping.stdout.decode().startswith(f"pinging localhost:{port} at {address} ({self.server_id}) "
                                                        "over a stream\n"))

    def payload_digest(self):
        with open(self.payload, "rb") as payload:
            return hashlib.sha256(payload.read()).digest()


class NeverReadingPeer(PeersCase):
    PAYLOAD_SIZE = 0

    def test_echo_keeps_answering_others(self):
        # A peer that sends on an echoed stream and never reads fills that stream's send queue; the
        # echo keeps what it cannot send only up to a bound, then aborts that stream alone.
        listener, address, _ = self.listen("server.seed", "--allow-any", "--echo")
        peer = harness.Process([NEVER_READING_PEER, self.path("client.seed"), self.server_id, address])
        self.addCleanup(peer.kill)
        peer.stdout.expect(r"^connected$")
        # Either the echo stalls its stream (it blocks) or it gives up on it; others must not notice.
        # While the peer still floods, replies may be late (its data is ahead in the event queue),
        # so some, not all, datagram pings must be answered; once it is cut off, every ping is.
        state = peer.stdout.expect(r"^(blocked|stream closed) after \d+ bytes$", timeout=60).group(1)
        result = self.ping(address, "--count", "5")
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        if state == "blocked":
            peer.stdout.expect(r"^stream closed after \d+ bytes$", timeout=60)
        for options in (("--count", "3"), ("--count", "3", "--stream")):
            result = self.ping(address, *options)
            self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        kept = listener.stderr.expect(r"^\[connection (\d+)\] stream \d+ aborted \(code 2\): the peer does not "
                                      r"read; (\d+) bytes waiting passed its bound$")
        # The bound, and at most one more stream chunk (64 KiB), was kept for the peer.
        self.assertLessEqual(int(kept.group(2)), 16 * MiB + 65536)
        # Only the stream ended: the peer's connection lives on.
        self.assertTrue(peer.running())
        self.assertNotIn(f"[connection {kept.group(1)}] closed:", "\n".join(listener.stderr.seen))


class SlowTransfers(PeersCase):
    PAYLOAD_SIZE = 8 * MiB

    def test_transfer_outlasting_the_idle_timeout_completes(self):
        # Every write fits the stream's send queue at once, and the listener's stdout is read at
        # 200 KiB/s: the receipt comes some 40 s after the last write was queued, with nothing for
        # the sender to see meanwhile but a connection that lives.
        listener, address, _ = self.listen("server.seed", "--allow", self.client_id, "--stdout",
                                           stdout=subprocess.PIPE)
        received = hashlib.sha256()
        reader = threading.Thread(target=read_slowly, args=(listener.stdout_pipe(), self.PAYLOAD_SIZE, 200 * 1024,
                                                            received))
        reader.start()
        start = time.monotonic()
        result = self.connect(address, "--file", self.payload, timeout=150)
        elapsed = time.monotonic() - start
        reader.join(timeout=harness.DEADLINE)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), f"received {self.PAYLOAD_SIZE} bytes\n")
        with open(self.payload, "rb") as payload:
            self.assertEqual(received.digest(), hashlib.sha256(payload.read()).digest())
        self.assertGreater(elapsed, IDLE_TIMEOUT + 5)

    def test_listener_that_stops_answering(self):
        # The listener is stopped (SIGSTOP) mid-transfer: once with the sender waiting for more of
        # its standard input, once with its send queue full. Both wait out the idle timeout at once.
        stdin_listener, stdin_address, _ = self.listen("server.seed", "--allow", self.client_id, "--out-dir",
                                                       self.path("inbox"))
        stdin_sender = harness.Process(self.connect_argv(stdin_address), stdin=subprocess.PIPE)
        self.addCleanup(stdin_sender.kill)
        stdin_sender.send_input(os.urandom(65536))
        # A listener whose stdout nobody reads holds the transfer back, so the queue fills.
        file_listener, file_address, _ = self.listen("server.seed", "--allow", self.client_id, "--stdout",
                                                     stdout=subprocess.PIPE)
        file_sender = harness.Process(self.connect_argv(file_address, "--file", self.payload))
        self.addCleanup(file_sender.kill)
        for listener in (stdin_listener, file_listener):
            listener.stderr.expect(r"stream \d+ opened by the peer")
            listener.signal(signal.SIGSTOP)
        for sender in (stdin_sender, file_sender):
            self.assertEqual(sender.wait(timeout=IDLE_TIMEOUT + 60), EXIT_CONNECTION, sender.stderr.text())
            self.assertEqual(sender.stderr.seen[-1],
                             f"norvane-quic: the peer stopped answering: nothing received for {IDLE_TIMEOUT} s")


def read_slowly(pipe, size, rate, digest):
    """Reads `size` bytes from `pipe` at no more than `rate` bytes per second."""
    start = time.monotonic()
    done = 0
    while done < size:
        chunk = pipe.read1(min(16384, size - done))
        if not chunk:
            return
        digest.update(chunk)
        done += len(chunk)
        ahead = done / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)


class Demo(unittest.TestCase):
    def test_demo_completes(self):
        args = [TOOL, "demo"] + (["--bytes", DEMO_BYTES] if DEMO_BYTES else [])
        result = harness.run(args)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        out = result.stdout.decode()
        self.assertIn("B: connected, peer verified as", out)
        self.assertIn('B: datagram "pong from A"', out)
        self.assertIn("stream echo of 28 bytes came back intact", out)
        self.assertRegex(out, r"A: received [0-9.]+ MiB on a unidirectional stream in [0-9.]+ s \([0-9.]+ \S+/s\), "
                              r"every byte checked")
        self.assertIn('A: connection closed by the peer: code 42, reason "demo finished"', out)
        self.assertTrue(out.endswith("demo complete\n"))


def selected(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from selected(test)
        elif ("Slow" in test.id()) == SLOW:
            yield test


if __name__ == "__main__":
    tests = unittest.TestSuite(selected(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])))
    outcome = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if outcome.wasSuccessful() else 1)
