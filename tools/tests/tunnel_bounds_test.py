"""The tunnel's bounds pushed on: a TCP receiver that stops reading, on either side, holds its
sender back after a bounded amount with memory bounded, and is reset in the end; more TCP
connections than are carried at once wait and are all served.

    tunnel_bounds_test.py NORVANE_QUIC
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tcp_servers  # noqa: E402
from tunnel_case import DEADLINE, TunnelTestCase, main, rss_bytes  # noqa: E402


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Bounds(TunnelTestCase):
    # A receiver that stops reading stops its sender after a bounded amount, and the memory of
    # both tools stays bounded: the tool holds at most 16 MiB for slow receivers, the library's
    # queues are bounded too (the exposing side's share is mostly its 4096-event queue).
    MOST_IN_FLIGHT = 512 * 1024 * 1024
    MOST_RSS = 600 * 1024 * 1024

    def test_a_target_that_stops_reading_stops_the_client(self):
        staller = self.server(tcp_servers.never_read)
        local = self.tunnel(staller.address)
        conn = self.connect(local)
        self.assertEqual(staller.next_event(DEADLINE), ("stalled",))
        conn.setblocking(False)
        block = os.urandom(65536)

        def write():
            try:
                return conn.send(block)
            except BlockingIOError:
                return 0
        written = self.until_stalled(write)
        self.assertBounded("a client", written)
        # The client's reset waits behind the data; the stalled connection is reset in the end.
        tcp_servers.reset(conn)
        self.exposer.stderr.expect(r"stream \d+ reset: its TCP receiver took nothing while \d+ bytes waited",
                                   timeout=DEADLINE + 10)
        self.assertEqual(staller.next_event(DEADLINE), ("error", "ECONNRESET"))

    def test_a_client_that_stops_reading_stops_the_target(self):
        source = self.server(tcp_servers.endless_source)
        local = self.tunnel(source.address)
        conn = self.connect(local)
        self.assertEqual(source.next_event(DEADLINE), ("sourcing",))
        before = 0

        def progress():
            nonlocal before
            moved, before = source.sent - before, source.sent
            return moved
        sent = self.until_stalled(progress)
        self.assertBounded("a target", sent)
        source.release.set()

    def test_more_tcp_connections_than_carried_at_once(self):
        # forward carries at most 512 TCP connections (the rest wait in its listen backlog), of
        # which 256 have a stream at once (the exposing side's stream limit): every one is served.
        echo = self.server(tcp_servers.echo)
        local = self.tunnel(echo.address)
        base = {name: descriptors(process.pid) for name, process in
                (("expose", self.exposer), ("forward", self.forwarder))}
        conns = [self.connect(local) for _ in range(520)]
        for i, conn in enumerate(conns):
            conn.sendall(b"%d\n" % i)
        self.until(lambda: descriptors(self.forwarder.pid) - base["forward"] >= 512)
        self.until(lambda: descriptors(self.exposer.pid) - base["expose"] >= 256)
        time.sleep(0.5)  # nothing more may be taken meanwhile
        self.assertEqual(descriptors(self.forwarder.pid) - base["forward"], 512)
        self.assertEqual(descriptors(self.exposer.pid) - base["expose"], 256)
        for i, conn in enumerate(conns):
            conn.shutdown(socket.SHUT_WR)
            self.assertEqual(self.read_to_end(conn), b"%d\n" % i)
            conn.close()

    def until(self, condition):
        deadline = time.monotonic() + DEADLINE
        while not condition():
            self.assertLess(time.monotonic(), deadline, "not within the deadline")
            time.sleep(0.05)

    def until_stalled(self, step):
        """Runs `step` (bytes moved, 0 when none could) until nothing moves for a second."""
        total = 0
        last_progress = time.monotonic()
        while time.monotonic() - last_progress < 1.0:
            moved = step()
            if moved:
                total += moved
                last_progress = time.monotonic()
            else:
                time.sleep(0.01)
            self.assertLess(total, 4 * self.MOST_IN_FLIGHT, "the sender was never held back")
        return total

    def assertBounded(self, who, total):
        self.assertLess(total, self.MOST_IN_FLIGHT)
        sizes = {name: rss_bytes(process.pid) for name, process in
                 (("expose", self.exposer), ("forward", self.forwarder))}
        for name, size in sizes.items():
            self.assertLess(size, self.MOST_RSS, name)
        print(f"\n{who} was held back after {total / 2**20:.0f} MiB; RSS expose {sizes['expose'] / 2**20:.0f} MiB, "
              f"forward {sizes['forward'] / 2**20:.0f} MiB", file=sys.stderr)


if __name__ == "__main__":
    main()
