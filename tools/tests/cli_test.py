"""The norvane-quic tool as a shell user runs it: real processes, real UDP on 127.0.0.1.

    cli_test.py NORVANE_QUIC [DEMO_BYTES]
"""
import os
import re
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TOOL = sys.argv[1]
DEMO_BYTES = sys.argv[2] if len(sys.argv) > 2 else None
HEX64 = r"[0-9a-f]{64}"
EXIT_USAGE, EXIT_SEED_FILE, EXIT_ADDRESS, EXIT_CONNECTION = 2, 3, 4, 5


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

    def listen(self, seed, *options):
        listener = harness.Process([TOOL, "listen", "--seed", self.path(seed), "--bind", "127.0.0.1:0", *options])
        self.addCleanup(listener.kill)
        match = listener.stderr.expect(rf"^listening on 127\.0\.0\.1:(\d+) as ({HEX64})$")
        return listener, f"127.0.0.1:{match.group(1)}", match.group(2)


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


class Transfers(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.server_id = self.keygen("server.seed")
        self.client_id = self.keygen("client.seed")
        self.payload = self.path("payload.bin")
        with open(self.payload, "wb") as payload:
            payload.write(os.urandom(3 * 1024 * 1024 + 17))

    def connect(self, address, *options, seed="client.seed", peer=None, input=None):
        return tool("connect", "--seed", self.path(seed), "--peer", peer or self.server_id, address, *options,
                    input=input)

    def assertSameFile(self, a, b):
        result = harness.run(["cmp", a, b])
        self.assertEqual(result.returncode, 0, result.stdout.decode())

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
        self.assertFails(self.connect("localhost:4433", input=b""), EXIT_ADDRESS,
                         "invalid remote address 'localhost:4433': invalid socket address syntax")
        listen = tool("listen", "--seed", self.path("server.seed"), "--bind", "nowhere", "--allow-any")
        self.assertFails(listen, EXIT_ADDRESS, "invalid bind address 'nowhere'")
        _, address, _ = self.listen("server.seed", "--allow-any")
        taken = tool("listen", "--seed", self.path("server.seed"), "--bind", address, "--allow-any")
        self.assertFails(taken, EXIT_ADDRESS, "QUIC I/O or endpoint error")

    def test_ping_over_datagrams_and_a_stream(self):
        _, address, _ = self.listen("server.seed", "--allow", self.client_id, "--echo")
        for options in (("--count", "5"), ("--count", "5", "--stream")):
            result = tool("ping", "--seed", self.path("client.seed"), "--peer", self.server_id, address, *options)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            summary = result.stdout.decode().splitlines()[-1]
            self.assertRegex(summary, r"^5 sent, \d received, \d lost; round trip min [0-9.]+ ms, "
                                      r"median [0-9.]+ ms, p99 [0-9.]+ ms$")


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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
