"""Two endpoints through the Python binding: real library, real UDP on 127.0.0.1.

Run with NORVANE_QUIC_LIBRARY naming the built library and the package directory on PYTHONPATH.
"""
import hashlib
import threading
import time
import unittest

import norvane_quic as nq

DEADLINE = 20.0  # seconds; generous for slow machines, and every wait is bounded by it


def wait_for(runtime, kind, connection_id=None):
    """The next event of `kind` (optionally about one connection); other events are skipped."""
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        event = runtime.next_event(timeout=0.1)
        if event is None or event.kind != kind:
            continue
        if connection_id is None or event.connection_id == connection_id:
            return event
    raise AssertionError(f"no {kind.name} event within {DEADLINE} s")


class Identity(unittest.TestCase):
    def test_seed_to_peer_id(self):
        seed = nq.generate_seed()
        self.assertEqual(len(seed), 32)
        peer_id, spki = nq.peer_id_from_seed(seed)
        self.assertEqual(len(spki), 44)
        self.assertTrue(spki.startswith(bytes.fromhex("302a300506032b6570032100")))
        self.assertEqual(peer_id, hashlib.sha256(spki).digest())
        self.assertEqual(nq.peer_id_from_seed(seed), (peer_id, spki))
        self.assertNotEqual(nq.generate_seed(), seed)

    def test_seed_of_the_wrong_length(self):
        with self.assertRaises(ValueError):
            nq.peer_id_from_seed(b"short")


class Exchange(unittest.TestCase):
    def setUp(self):
        self.a = nq.Runtime()
        self.addCleanup(self.a.close)
        self.b = nq.Runtime()
        self.addCleanup(self.b.close)
        self.a_seed, self.b_seed = nq.generate_seed(), nq.generate_seed()
        self.a_id, self.a_spki = nq.peer_id_from_seed(self.a_seed)
        self.b_id, _ = nq.peer_id_from_seed(self.b_seed)

    def connect(self):
        """B connects pinned to A; A admits B by PeerId. Returns both ends of the connection."""
        listening = self.a.open_endpoint(self.a_seed, "127.0.0.1:0", accept_inbound=True, allowed_peers=[self.b_id])
        self.assertNotEqual(listening.port, 0)
        self.a_endpoint = listening
        outbound = self.b.open_endpoint(self.b_seed, "127.0.0.1:0")
        b_conn = outbound.connect(f"127.0.0.1:{listening.port}", peer_id=self.a_id)
        established = wait_for(self.b, nq.EventKind.CONNECTION_ESTABLISHED, b_conn.id)
        self.assertEqual(established.peer_id, self.a_id)
        self.assertEqual(established.payload, self.a_spki)
        accepted = wait_for(self.a, nq.EventKind.CONNECTION_ACCEPTED)
        self.assertEqual(accepted.peer_id, self.b_id)
        return self.a.connection(accepted.connection_id), b_conn

    def test_datagram_stream_echo_and_close(self):
        a_conn, b_conn = self.connect()

        self.assertGreater(b_conn.max_datagram_size(), 100)
        b_conn.send_datagram(b"ping")
        datagram = wait_for(self.a, nq.EventKind.DATAGRAM_RECEIVED)
        self.assertEqual((datagram.payload, datagram.connection_id), (b"ping", a_conn.id))

        message = b"hello over a verified stream" * 100
        stream = b_conn.open_stream()
        stream.send(message[:1000])
        stream.send(message[1000:], fin=True)
        opened = wait_for(self.a, nq.EventKind.STREAM_OPENED)
        self.assertFalse(opened.unidirectional)
        echo = self.a.stream(opened.stream_id)
        while True:
            data = wait_for(self.a, nq.EventKind.STREAM_DATA)
            echo.send(data.payload, fin=data.fin)
            if data.fin:
                break
        echoed = b""
        while True:
            data = wait_for(self.b, nq.EventKind.STREAM_DATA)
            self.assertEqual(data.stream_id, stream.id)
            echoed += data.payload
            if data.fin:
                break
        self.assertEqual(echoed, message)

        b_conn.close(7, "done with the exchange")
        local = wait_for(self.b, nq.EventKind.CONNECTION_CLOSED, b_conn.id)
        self.assertEqual((local.code, local.reason), (7, "done with the exchange"))
        remote = wait_for(self.a, nq.EventKind.CONNECTION_CLOSED, a_conn.id)
        self.assertEqual((remote.code, remote.reason), (7, "done with the exchange"))
        self.assertEqual(remote.peer_id, self.b_id)

    def test_unidirectional_stream(self):
        a_conn, b_conn = self.connect()
        stream = b_conn.open_stream(bidirectional=False)
        stream.send(b"one way", fin=True)
        opened = wait_for(self.a, nq.EventKind.STREAM_OPENED)
        self.assertTrue(opened.unidirectional)
        data = wait_for(self.a, nq.EventKind.STREAM_DATA)
        self.assertEqual(data.payload, b"one way")
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            self.a.stream(opened.stream_id).send(b"back")
        self.assertEqual(raised.exception.status, -1)

    def test_pinned_to_another_peer_is_refused(self):
        listening = self.a.open_endpoint(self.a_seed, "127.0.0.1:0", accept_inbound=True, allow_any=True)
        outbound = self.b.open_endpoint(self.b_seed, "127.0.0.1:0")
        conn = outbound.connect(f"127.0.0.1:{listening.port}", peer_id=self.b_id)
        closed = wait_for(self.b, nq.EventKind.CONNECTION_CLOSED, conn.id)
        self.assertEqual(closed.code, 1)
        self.assertTrue(closed.reason.startswith("QUIC connection error: "), closed.reason)

    def test_errors_carry_status_and_message(self):
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            self.a.open_endpoint(self.a_seed, "localhost:5000")
        self.assertEqual(raised.exception.status, -2)
        self.assertEqual(raised.exception.message,
                         "invalid bind address 'localhost:5000': invalid socket address syntax")
        self.assertIn("localhost:5000", str(raised.exception))
        endpoint = self.a.open_endpoint(self.a_seed)
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            endpoint.connect("not an address")
        self.assertEqual(raised.exception.status, -2)
        self.assertTrue(raised.exception.message.startswith("invalid remote address 'not an address'"))

    def test_closed_runtime_refuses_calls(self):
        endpoint = self.a.open_endpoint(self.a_seed)
        self.a.close()
        self.assertIsNone(self.b.next_event(timeout=0))
        with self.assertRaises(nq.RuntimeClosedError):
            self.a.next_event(timeout=0)
        with self.assertRaises(nq.RuntimeClosedError):
            endpoint.connect("127.0.0.1:9")
        endpoint.close()  # closing what a closed runtime owned is harmless
        self.a.close()

    def test_close_ends_a_wait_in_another_thread(self):
        outcome = []

        def poll():
            try:
                outcome.append(self.a.next_event())
            except nq.RuntimeClosedError as error:
                outcome.append(error)

        poller = threading.Thread(target=poll)
        poller.start()
        self.a.close()
        poller.join(timeout=DEADLINE)
        self.assertFalse(poller.is_alive())
        # Depending on who came first, the wait ended (None) or never began (RuntimeClosedError).
        self.assertTrue(outcome[0] is None or isinstance(outcome[0], nq.RuntimeClosedError), outcome)

    def test_endpoint_close_reports_its_connections(self):
        a_conn, b_conn = self.connect()
        self.a_endpoint.close()
        closed = wait_for(self.a, nq.EventKind.CONNECTION_CLOSED, a_conn.id)
        self.assertEqual((closed.code, closed.reason), (0, "endpoint closed"))
        event = wait_for(self.a, nq.EventKind.ENDPOINT_CLOSED)
        self.assertEqual(event.endpoint_id, self.a_endpoint.id)
        remote = wait_for(self.b, nq.EventKind.CONNECTION_CLOSED, b_conn.id)
        self.assertEqual((remote.code, remote.reason), (0, "endpoint closed"))

if __name__ == "__main__":
    unittest.main()
