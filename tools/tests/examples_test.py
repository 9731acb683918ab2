"""The echo examples against each other: the client pins the server's PeerId and checks the echo.

    examples_test.py ECHO_SERVER ECHO_CLIENT
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SERVER, CLIENT = sys.argv[1], sys.argv[2]


class EchoExamples(unittest.TestCase):
    def setUp(self):
        self.server = harness.Process([SERVER, "127.0.0.1:0"])
        self.addCleanup(self.server.kill)
        match = self.server.stdout.expect(r"^peer-id ([0-9a-f]{64}) port (\d+)$")
        self.peer_id, self.address = match.group(1), f"127.0.0.1:{match.group(2)}"

    def test_client_gets_its_message_back(self):
        message = "echo across a pinned connection"
        result = harness.run([CLIENT, self.address, self.peer_id, message])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), message + "\n")
        self.server.stderr.expect(r"connection \d+ from [0-9a-f]{64}")
        self.assertEqual(self.server.terminate(), 0)

    def test_two_clients_one_after_the_other(self):
        for message in ("first", "second"):
            result = harness.run([CLIENT, self.address, self.peer_id, message])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertEqual(result.stdout.decode(), message + "\n")
        self.assertEqual(self.server.terminate(), 0)

    def test_client_pinned_to_another_peer_is_refused(self):
        other = ("00" if not self.peer_id.startswith("00") else "11") + self.peer_id[2:]
        result = harness.run([CLIENT, self.address, other, "never echoed"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("connection closed: QUIC connection error", result.stderr.decode())
        self.assertEqual(self.server.terminate(), 0)

    def test_client_rejects_a_malformed_peer_id(self):
        result = harness.run([CLIENT, self.address, "not-hex"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage", result.stderr.decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
