"""What the tunnel tests share: the tool's two sides started as a user starts them, in front of
the TCP servers of tcp_servers, with the command line of both test scripts:

    SCRIPT NORVANE_QUIC [BULK_BYTES] [TEST ...]

Every tool process must stop cleanly on SIGTERM at the end of a test (in sanitizer builds: without
a report).
"""
import os
import re
import socket
import sys
import tempfile
import unittest

import harness
import tcp_servers

TOOL = sys.argv[1]
HAS_BULK = len(sys.argv) > 2 and sys.argv[2].isdigit()
BULK_BYTES = int(sys.argv[2]) if HAS_BULK else 256 * 1024 * 1024
HEX64 = r"[0-9a-f]{64}"
EXIT_USAGE, EXIT_ADDRESS, EXIT_CONNECTION = 2, 4, 5
DEADLINE = harness.DEADLINE


def tool(*args):
    return harness.run([TOOL, *args])


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class TunnelTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.server_id = self.keygen("server.seed")
        self.client_id = self.keygen("client.seed")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def keygen(self, name):
        result = tool("keygen", self.path(name))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout.decode().strip()

    def server(self, handle):
        server = tcp_servers.Server(handle)
        self.addCleanup(server.close)
        return server

    def expose(self, target, *options, bind="127.0.0.1:0"):
        """Starts expose admitting the client; returns the process and its QUIC address."""
        allow = options or ("--allow", self.client_id)
        process = harness.Process([TOOL, "expose", "--seed", self.path("server.seed"), "--bind", bind,
                                   *allow, "--to", target])
        self.addCleanup(self.stop, process)
        match = process.stderr.expect(rf"^exposing \S+ on 127\.0\.0\.1:(\d+) as ({HEX64})")
        self.assertEqual(match.group(2), self.server_id)
        return process, f"127.0.0.1:{match.group(1)}"

    def forward(self, address, seed="client.seed", listen="127.0.0.1:0", connected=True):
        """Starts forward; returns the process and the TCP address it listens on."""
        process = harness.Process([TOOL, "forward", "--seed", self.path(seed), "--peer", self.server_id, address,
                                   "--listen", listen])
        self.addCleanup(self.stop, process)
        match = process.stderr.expect(r"^forwarding (\S+):(\d+) to ")
        host = match.group(1).strip("[]")
        if connected:
            process.stderr.expect(rf"connected to \S+, peer verified as {self.server_id}$")
        return process, (host, int(match.group(2)))

    def stop(self, process):
        """Every tool process stops cleanly on SIGTERM, whatever its connections are doing (and,
        in sanitizer builds, without a report)."""
        self.assertEqual(process.terminate(), 0, process.stderr.text())

    def tunnel(self, target):
        """expose in front of `target` and forward to it: the TCP address to connect to."""
        self.exposer, quic = self.expose(target)
        self.forwarder, local = self.forward(quic)
        return local

    def connect(self, local):
        conn = socket.create_connection(local, timeout=DEADLINE)
        self.addCleanup(conn.close)
        return conn

    def exchange(self, local, payload):
        """Sends `payload`, finishes sending, and reads the reply to its end."""
        conn = self.connect(local)
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        return self.read_to_end(conn)

    @staticmethod
    def read_to_end(conn):
        received = bytearray()
        while data := conn.recv(65536):
            received += data
        return bytes(received)


def main():
    unittest.main(module="__main__", argv=sys.argv[:1] + sys.argv[3 if HAS_BULK else 2:], verbosity=2)
