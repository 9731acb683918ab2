"""The asyncio layer end to end: two runtimes, real library, real UDP on 127.0.0.1.

Run with NORVANE_QUIC_LIBRARY naming the built library and the package directory on PYTHONPATH.
"""
import asyncio
import contextlib
import gc
import hashlib
import socket
import threading
import unittest

import norvane_quic as nq
from norvane_quic import aio

DEADLINE = 20.0  # seconds; generous for slow machines, and every wait is bounded by it
MAX_CLOSE_CODE = 2**62 - 1
STREAM_CHUNK = 65536


def bounded(awaitable):
    return asyncio.wait_for(awaitable, DEADLINE)


def pending_futures():
    """Futures nobody has resolved yet, anywhere in the process."""
    return {obj for obj in gc.get_objects() if isinstance(obj, asyncio.Future) and not obj.done()}


@contextlib.contextmanager
def no_new_pending_futures(test):
    """Fails the test if the block leaves a future pending that was not pending before it."""
    before = pending_futures()
    yield
    test.assertEqual(pending_futures() - before, set())


def event_threads():
    return [thread for thread in threading.enumerate() if thread.name == "norvane-quic-events"]


async def eventually(condition, what):
    async with asyncio.timeout(DEADLINE):
        while not condition():
            await asyncio.sleep(0.005)


class TwoRuntimes(unittest.IsolatedAsyncioTestCase):
    """Runtime A listens, runtime B connects; both are closed after each test."""

    async def asyncSetUp(self):
        self.exits = contextlib.AsyncExitStack()
        self.a = await self.exits.enter_async_context(aio.Runtime())
        self.b = await self.exits.enter_async_context(aio.Runtime())
        self.a_seed, self.b_seed = nq.generate_seed(), nq.generate_seed()
        self.a_id, self.a_key = nq.peer_id_from_seed(self.a_seed)
        self.b_id, _ = nq.peer_id_from_seed(self.b_seed)
        self.server = self.a.open_endpoint(self.a_seed, "127.0.0.1:0", accept_inbound=True,
                                           allowed_peers=[self.b_id])
        self.client = self.b.open_endpoint(self.b_seed, "127.0.0.1:0")

    async def asyncTearDown(self):
        await self.exits.aclose()
        self.assertEqual(event_threads(), [])

    async def connect(self):
        """Returns (server side, client side) of one established connection."""
        b_conn = await bounded(self.client.connect(f"127.0.0.1:{self.server.port}", peer_id=self.a_id))
        a_conn = await bounded(self.server.accept())
        self.assertEqual((b_conn.peer_id, b_conn.peer_key), (self.a_id, self.a_key))
        self.assertEqual(a_conn.peer_id, self.b_id)
        return a_conn, b_conn


class Exchange(TwoRuntimes):
    async def test_datagrams_both_ways(self):
        a_conn, b_conn = await self.connect()
        self.assertGreater(b_conn.max_datagram_size(), 100)
        sent = [f"datagram {i}".encode() for i in range(20)]
        for datagram in sent:
            b_conn.send_datagram(datagram)
        received = [await bounded(a_conn.recv_datagram()) for _ in sent]
        self.assertEqual(sorted(received), sorted(sent))  # datagrams keep no order by contract
        a_conn.send_datagram(bytearray(b"back"))
        self.assertEqual(await bounded(b_conn.recv_datagram()), b"back")

        collected = []

        async def collect():
            async for datagram in a_conn.datagrams():
                collected.append(datagram)

        collecting = asyncio.create_task(collect())
        b_conn.send_datagram(b"last")
        await eventually(lambda: collected, "the last datagram")
        b_conn.close(3, "done")
        await bounded(collecting)  # the iteration ends with the connection
        self.assertEqual(collected, [b"last"])

    async def test_16_mib_stream_echo_with_checksum(self):
        a_conn, b_conn = await self.connect()
        data = hashlib.shake_256(b"norvane").digest(16 * 1024 * 1024)

        async def echo():
            stream = await a_conn.accept_stream()
            self.assertFalse(stream.locally_opened)
            async for chunk in stream:
                self.assertLessEqual(len(chunk), STREAM_CHUNK)
                await stream.send(chunk)
            await stream.send(b"", fin=True)
            return await stream.wait_closed()

        async def receive(stream):
            digest, count = hashlib.sha256(), 0
            async for chunk in stream:
                digest.update(chunk)
                count += len(chunk)
            return digest.digest(), count

        echoing = asyncio.create_task(echo())
        stream = b_conn.open_stream()
        receiving = asyncio.create_task(receive(stream))
        view = memoryview(data)
        for offset in range(0, len(data), 16384):
            await bounded(stream.send(view[offset:offset + 16384]))
        await stream.send(b"", fin=True)
        self.assertEqual(await bounded(receiving), (hashlib.sha256(data).digest(), len(data)))
        self.assertEqual(await bounded(echoing), 0)
        self.assertEqual(await bounded(stream.wait_closed()), 0)
        self.assertEqual(self.a._pump.held, 0)
        self.assertEqual(self.b._pump.held, 0)

    async def test_unidirectional_streams(self):
        a_conn, b_conn = await self.connect()
        outbound = b_conn.open_stream(bidirectional=False)
        self.assertEqual((outbound.can_send, outbound.can_receive), (True, False))
        with self.assertRaises(ValueError):
            await outbound.read()
        await outbound.send(b"one way", fin=True)
        inbound = await bounded(a_conn.accept_stream())
        self.assertEqual((inbound.can_send, inbound.can_receive), (False, True))
        self.assertEqual(b"".join([chunk async for chunk in inbound]), b"one way")
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            await inbound.send(b"back")
        self.assertEqual(raised.exception.status, nq.Status.INVALID_ARGUMENT)
        self.assertEqual(await bounded(outbound.wait_closed()), 0)

    async def test_close_codes_and_reasons(self):
        # (code passed, reason passed, code both sides see, reason both sides see)
        cases = [
            (0, "", 0, ""),
            (7, "done with the exchange", 7, "done with the exchange"),
            (42, None, 42, "closed"),
            (MAX_CLOSE_CODE, "largest", MAX_CLOSE_CODE, "largest"),
            (2**64 - 1, "clamped", MAX_CLOSE_CODE, "clamped"),
            (9, "ünïcödé ✓", 9, "ünïcödé ✓"),
        ]
        for code, reason, seen_code, seen_reason in cases:
            with self.subTest(code=code, reason=reason):
                a_conn, b_conn = await self.connect()
                b_stream = b_conn.open_stream()
                await b_stream.send(b"x")
                a_stream = await bounded(a_conn.accept_stream())
                self.assertEqual(await bounded(a_stream.read()), b"x")
                b_conn.close(code, reason)
                self.assertEqual(await bounded(b_conn.wait_closed()), (seen_code, seen_reason))
                self.assertEqual(await bounded(a_conn.wait_closed()), (seen_code, seen_reason))
                self.assertEqual((a_conn.close_code, a_conn.close_reason), (seen_code, seen_reason))
                # Both ends of the stream ended with the connection, unfinished. The peer's end has the
                # connection's code, or 1 when its transport stream failed first.
                with self.assertRaises(nq.StreamClosedError) as raised:
                    await bounded(b_stream.read())
                self.assertEqual(raised.exception.code, seen_code)
                with self.assertRaises(nq.StreamClosedError) as raised:
                    await bounded(a_stream.read())
                self.assertIn(raised.exception.code, {seen_code, 1})
                with self.assertRaises(nq.ConnectionClosedError) as raised:
                    await a_conn.accept_stream()
                self.assertEqual((raised.exception.code, raised.exception.reason), (seen_code, seen_reason))
                self.assertEqual([s async for s in a_conn.streams()], [])

    async def test_stream_abort_and_peer_reset(self):
        a_conn, b_conn = await self.connect()
        stream = b_conn.open_stream()
        await stream.send(b"before the reset")
        peer_stream = await bounded(a_conn.accept_stream())
        self.assertEqual(await bounded(peer_stream.read()), b"before the reset")
        stream.close(9)
        self.assertEqual(await bounded(stream.wait_closed()), 9)
        with self.assertRaises(nq.StreamClosedError) as raised:
            await bounded(peer_stream.read())
        self.assertEqual(raised.exception.code, 9)
        self.assertEqual(await bounded(peer_stream.wait_closed()), 9)
        with self.assertRaises(nq.StreamClosedError):
            await stream.send(b"after")
        with self.assertRaises(nq.StreamClosedError):
            await stream.read()

    async def test_endpoint_close_ends_its_connections_and_iteration(self):
        a_conn, b_conn = await self.connect()

        async def accept_all():
            return [connection async for connection in self.server]

        accepting = asyncio.create_task(accept_all())
        await asyncio.sleep(0)
        self.server.close()
        self.assertEqual(await bounded(accepting), [])
        await bounded(self.server.wait_closed())
        self.assertEqual(await bounded(a_conn.wait_closed()), (0, "endpoint closed"))
        self.assertEqual(await bounded(b_conn.wait_closed()), (0, "endpoint closed"))
        with self.assertRaises(nq.EndpointClosedError):
            await self.server.accept()


class Errors(TwoRuntimes):
    async def test_unusable_addresses(self):
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            self.a.open_endpoint(self.a_seed, "localhost:5000")
        self.assertEqual(raised.exception.status, nq.Status.INVALID_VALUE)
        self.assertEqual(raised.exception.message,
                         "invalid bind address 'localhost:5000': invalid socket address syntax")
        with self.assertRaises(nq.NorvaneQuicError) as raised:
            await self.client.connect("not an address")
        self.assertEqual(raised.exception.status, nq.Status.INVALID_VALUE)
        self.assertTrue(raised.exception.message.startswith("invalid remote address 'not an address'"))
        self.assertEqual(self.b._objects.keys(), {self.client.id})

    async def test_refused_peers(self):
        # Pinned to a PeerId the listener does not have; then a listener whose allow-list lacks B.
        with self.assertRaises(nq.ConnectionClosedError) as raised:
            await bounded(self.client.connect(f"127.0.0.1:{self.server.port}", peer_id=self.b_id))
        self.assertEqual(raised.exception.code, 1)
        self.assertTrue(raised.exception.reason.startswith("QUIC connection error: "), raised.exception.reason)
        strict = self.a.open_endpoint(self.a_seed, "127.0.0.1:0", accept_inbound=True, allowed_peers=[self.a_id])
        with self.assertRaises(nq.ConnectionClosedError) as raised:
            await bounded(self.client.connect(f"127.0.0.1:{strict.port}", peer_id=self.a_id))
        self.assertEqual(raised.exception.code, 1)
        self.assertEqual(self.b._objects.keys(), {self.client.id})
        # Allowed later, the same peer gets in.
        strict.allow(self.b_id)
        await bounded(self.client.connect(f"127.0.0.1:{strict.port}", peer_id=self.a_id))
        self.assertEqual((await bounded(strict.accept())).peer_id, self.b_id)

    async def test_closed_runtime(self):
        a_conn, b_conn = await self.connect()
        stream = b_conn.open_stream()
        with no_new_pending_futures(self):
            waits = [asyncio.create_task(w) for w in (stream.read(), b_conn.recv_datagram(), b_conn.accept_stream(),
                                                      self.client.accept(), b_conn.wait_closed())]
            await asyncio.sleep(0)
            await self.b.aclose()
            for wait in waits:
                with self.assertRaises(nq.RuntimeClosedError):
                    await bounded(wait)
        with self.assertRaises(nq.RuntimeClosedError):
            await stream.send(b"late")
        with self.assertRaises(nq.RuntimeClosedError):
            self.b.open_endpoint(self.b_seed)
        with self.assertRaises(nq.RuntimeClosedError):
            await self.client.connect(f"127.0.0.1:{self.server.port}")
        b_conn.close()  # closing what a closed runtime owned is harmless
        await self.b.aclose()
        self.assertEqual(len(event_threads()), 1)  # A's


class Cancellation(TwoRuntimes):
    async def test_cancelled_connect_leaves_nothing(self):
        # A UDP socket that never answers: the attempt stays pending until it is cancelled.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent, no_new_pending_futures(self):
            silent.bind(("127.0.0.1", 0))
            silent.setblocking(False)
            connecting = asyncio.create_task(self.client.connect(f"127.0.0.1:{silent.getsockname()[1]}"))
            await bounded(asyncio.get_running_loop().sock_recv(silent, 2048))  # the attempt began
            connecting.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await connecting
        self.assertEqual(self.b._objects.keys(), {self.client.id})
        self.assertEqual(self.client._connections, set())
        # The runtime goes on as before.
        await self.connect()

    async def test_cancelled_waits_consume_nothing(self):
        a_conn, b_conn = await self.connect()
        watch = no_new_pending_futures(self)
        watch.__enter__()
        waits = {
            "accept": self.server.accept(),
            "accept_stream": a_conn.accept_stream(),
            "recv_datagram": a_conn.recv_datagram(),
        }
        tasks = {name: asyncio.create_task(wait) for name, wait in waits.items()}
        await asyncio.sleep(0)
        for task in tasks.values():
            task.cancel()
        for name, task in tasks.items():
            with self.subTest(name), self.assertRaises(asyncio.CancelledError):
                await task

        stream = b_conn.open_stream()
        await stream.send(b"first")
        b_conn.send_datagram(b"also here")
        second = await bounded(self.client.connect(f"127.0.0.1:{self.server.port}", peer_id=self.a_id))
        peer_stream = await bounded(a_conn.accept_stream())
        self.assertEqual(await bounded(peer_stream.read()), b"first")
        reading = asyncio.create_task(peer_stream.read())
        await asyncio.sleep(0)
        reading.cancel()
        with self.assertRaises(asyncio.CancelledError):
            await reading
        await stream.send(b"still here")
        self.assertEqual(await bounded(peer_stream.read()), b"still here")
        self.assertEqual(await bounded(a_conn.recv_datagram()), b"also here")
        self.assertEqual((await bounded(self.server.accept())).peer_id, self.b_id)
        self.assertIsNotNone(second.peer_id)
        watch.__exit__(None, None, None)

    async def test_cancelled_send_queues_nothing(self):
        # A has room for 256 streams of B at once; B's 257th stream cannot open, so its send queue
        # fills: 256 writes are taken, the next send waits until it is cancelled.
        a_conn, b_conn = await self.connect()
        # Each open is its own task, so the peer may see these streams in any order: each carries
        # its index, and A's side is matched by it.
        first = [b_conn.open_stream() for _ in range(256)]
        for i, stream in enumerate(first):
            await stream.send(b"%03d" % i)
        accepted = [await bounded(a_conn.accept_stream()) for _ in first]
        by_index = {}
        for peer_stream in accepted:
            by_index[int(await bounded(peer_stream.read()))] = peer_stream
        peer_first = [by_index[i] for i in range(256)]
        blocked = b_conn.open_stream()
        for i in range(256):
            await bounded(blocked.send(b"%03d," % i))
        with no_new_pending_futures(self):
            sending = asyncio.create_task(blocked.send(b"cancelled,"))
            await asyncio.sleep(0.05)
            self.assertFalse(sending.done())
            sending.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await sending
        # A send that finds the queue full waits, and goes through once there is room: ending one
        # stream on both sides lets the blocked one open and drain.
        waiting = asyncio.create_task(blocked.send(b"end", fin=True))
        await asyncio.sleep(0.05)
        self.assertFalse(waiting.done())
        await first[0].send(b"", fin=True)
        await peer_first[0].send(b"", fin=True)
        await bounded(waiting)
        peer_blocked = await bounded(a_conn.accept_stream())
        received = b"".join([chunk async for chunk in peer_blocked])
        self.assertEqual(received, b"".join(b"%03d," % i for i in range(256)) + b"end")

    async def test_cancelled_close_still_joins_the_thread(self):
        closing = asyncio.create_task(self.b.aclose())
        await asyncio.sleep(0)
        closing.cancel()
        with self.assertRaises(asyncio.CancelledError):
            await closing
        self.assertTrue(self.b.closed)
        self.assertEqual(len(event_threads()), 1)  # only A's is left
        await self.b.aclose()


class Bounds(TwoRuntimes):
    async def test_unread_stream_data_is_bounded_by_the_budget(self):
        a_conn, b_conn = await self.connect()
        data = hashlib.shake_256(b"budget").digest(3 * aio.BUDGET_BYTES)
        stream = b_conn.open_stream()
        sending = asyncio.create_task(stream.send(data, fin=True))
        peer_stream = await bounded(a_conn.accept_stream())
        await eventually(lambda: self.a._pump.held >= aio.BUDGET_BYTES, "the budget to be spent")
        await asyncio.sleep(0.2)  # the event thread would go on taking data now if it were not held back
        self.assertLessEqual(self.a._pump.held, aio.BUDGET_BYTES + STREAM_CHUNK + 64)
        digest = hashlib.sha256()
        async for chunk in peer_stream:
            digest.update(chunk)
            self.assertLessEqual(self.a._pump.held, aio.BUDGET_BYTES + STREAM_CHUNK + 64)
        self.assertEqual(digest.digest(), hashlib.sha256(data).digest())
        await bounded(sending)
        self.assertEqual(self.a._pump.held, 0)

    async def test_closing_gives_back_unread_data(self):
        # Data nobody will read: closing the stream, or letting go of it, releases its budget.
        a_conn, b_conn = await self.connect()
        for release in ("close", "forget"):
            with self.subTest(release):
                stream = b_conn.open_stream()
                await stream.send(b"x" * 100_000, fin=True)
                peer_stream = await bounded(a_conn.accept_stream())
                await eventually(lambda: peer_stream._finished, "all of the stream")
                self.assertGreater(self.a._pump.held, 100_000)
                if release == "close":
                    peer_stream.close()
                    with self.assertRaises(nq.StreamClosedError):
                        await peer_stream.read()
                else:
                    await peer_stream.send(b"", fin=True)
                    await bounded(peer_stream.wait_closed())
                    del peer_stream
                    gc.collect()
                self.assertEqual(self.a._pump.held, 0)

    async def test_unread_datagrams_are_bounded(self):
        # Nobody reads A's datagrams: B sends (paced, so few are lost on the way) until A drops some.
        a_conn, b_conn = await self.connect()
        sent = 0
        async with asyncio.timeout(DEADLINE):
            while a_conn.datagrams_dropped == 0:
                for _ in range(32):
                    b_conn.send_datagram(b"%d" % sent)
                    sent += 1
                await asyncio.sleep(0.002)
        self.assertEqual(len(a_conn._datagrams), aio.DATAGRAM_BACKLOG)
        received = [await bounded(a_conn.recv_datagram()) for _ in range(aio.DATAGRAM_BACKLOG)]
        self.assertEqual(len(set(received)), aio.DATAGRAM_BACKLOG)
        self.assertLessEqual(len(received) + a_conn.datagrams_dropped, sent)
        self.assertEqual(self.a._pump.held, 0)

if __name__ == "__main__":
    unittest.main()
