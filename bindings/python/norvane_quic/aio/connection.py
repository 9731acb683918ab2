"""A connection in the asyncio layer: its establishment, datagrams, streams and end."""
from __future__ import annotations

import collections
from typing import TYPE_CHECKING, AsyncIterator, Optional

from .._native import MAX_CLOSE_CODE, BytesLike
from ..errors import ConnectionClosedError
from ..runtime import Connection as BlockingConnection
from .stream import Stream
from ._waiters import Waiters

if TYPE_CHECKING:
    from .endpoint import Endpoint
    from .runtime import Runtime

# Received datagrams kept per connection until the host reads them; later ones are dropped (and
# counted in datagrams_dropped), as datagrams may be anyway, so unread datagrams never stall the
# runtime's other events.
DATAGRAM_BACKLOG = 256


class Connection:
    """A connection to a verified peer.

    `peer_id` (32 bytes) and `peer_key` (the peer's 44-byte public-key encoding) are known once
    the connection is established, which is always the case for one handed out by
    Endpoint.connect or Endpoint.accept.
    """

    def __init__(self, runtime: Runtime, endpoint: Endpoint, handle: BlockingConnection) -> None:
        self._runtime = runtime
        self.endpoint = endpoint
        self._handle = handle
        self.id = handle.id
        self.peer_id: Optional[bytes] = None
        self.peer_key: Optional[bytes] = None
        self.datagrams_dropped = 0
        self._established = False
        self._close: Optional[tuple[int, str]] = None  # (code, reason) once ConnectionClosed arrived
        self._dropped = False  # the host closed it (or its endpoint): nothing more is kept for it
        self._datagrams: collections.deque[bytes] = collections.deque()
        self._incoming: collections.deque[Stream] = collections.deque()
        self._streams: set[Stream] = set()  # registered streams of this connection
        self._waiters = Waiters()

    @property
    def close_code(self) -> Optional[int]:
        """The code the connection ended with, once its end was reported; None before."""
        return None if self._close is None else self._close[0]

    @property
    def close_reason(self) -> Optional[str]:
        return None if self._close is None else self._close[1]

    def send_datagram(self, data: BytesLike) -> None:
        """Sends one unreliable datagram; larger than max_datagram_size() fails with status -2."""
        self._runtime._check_open("send_datagram")
        self._handle.send_datagram(data)

    def max_datagram_size(self) -> int:
        """The largest datagram payload now; it can grow as the path is probed."""
        self._runtime._check_open("max_datagram_size")
        return self._handle.max_datagram_size()

    async def recv_datagram(self) -> bytes:
        """The next received datagram. Raises ConnectionClosedError once the connection ended and
        the datagrams received before were read. Cancelling it consumes nothing."""
        while True:
            if self._datagrams:
                return self._datagrams.popleft()
            self._raise_if_closed("recv_datagram")
            await self._waiters.wait()

    async def datagrams(self) -> AsyncIterator[bytes]:
        """The received datagrams, until the connection ends."""
        while True:
            try:
                datagram = await self.recv_datagram()
            except ConnectionClosedError:
                return
            yield datagram

    def open_stream(self, bidirectional: bool = True) -> Stream:
        """Opens a stream; writes may follow at once. Fails with status -1 unless established."""
        self._runtime._check_open("open_stream")
        stream = Stream(self._runtime, self, self._handle.open_stream(bidirectional),
                        locally_opened=True, unidirectional=not bidirectional)
        self._runtime._register(stream)
        self._streams.add(stream)
        return stream

    async def accept_stream(self) -> Stream:
        """The next stream the peer opened. Raises ConnectionClosedError once the connection
        ended and the streams opened before were taken. Cancelling it takes nothing."""
        while True:
            if self._incoming:
                return self._incoming.popleft()
            self._raise_if_closed("accept_stream")
            await self._waiters.wait()

    async def streams(self) -> AsyncIterator[Stream]:
        """The streams the peer opens, until the connection ends."""
        while True:
            try:
                stream = await self.accept_stream()
            except ConnectionClosedError:
                return
            yield stream

    def close(self, code: int = 0, reason: Optional[str] = None) -> None:
        """Closes with an application code and reason, both reported to the peer. The host is
        done with the connection: its unread datagrams and stream data are dropped."""
        if self._close is None:
            self._handle.close(code, reason)
        self._drop(min(code, MAX_CLOSE_CODE))

    async def wait_closed(self) -> tuple[int, str]:
        """Waits for the connection's end and returns (code, reason)."""
        while self._close is None:
            self._runtime._check_open("wait_closed")
            await self._waiters.wait()
        return self._close

    def _raise_if_closed(self, operation: str) -> None:
        if self._close is not None:
            raise ConnectionClosedError(operation, *self._close)
        self._runtime._check_open(operation)

    async def _established_or_closed(self) -> None:
        while not self._established:
            self._raise_if_closed("connect")
            await self._waiters.wait()

    # Called by the runtime's event dispatch.

    def _on_established(self, peer_id: Optional[bytes], peer_key: bytes) -> None:
        self.peer_id, self.peer_key = peer_id, peer_key
        self._established = True
        self._waiters.wake()

    def _on_datagram(self, payload: bytes) -> None:
        if self._dropped:
            return
        if len(self._datagrams) >= DATAGRAM_BACKLOG:
            self.datagrams_dropped += 1
            return
        self._datagrams.append(payload)
        self._waiters.wake()

    def _on_stream_opened(self, stream: Stream) -> None:
        self._streams.add(stream)
        if self._dropped:
            stream._drop(0)
        else:
            self._incoming.append(stream)
            self._waiters.wake()

    def _on_stream_closed(self, stream: Stream) -> None:
        self._streams.discard(stream)

    def _on_closed(self, code: int, reason: str) -> None:
        self._close = (code, reason)
        self._waiters.wake()

    def _drop(self, code: int) -> None:
        self._dropped = True
        self._datagrams.clear()
        for stream in self._incoming:
            stream._drop(code)
        self._incoming.clear()
        for stream in self._streams:
            stream._drop(code)
        self._waiters.wake()

    def _runtime_closed(self) -> None:
        self._datagrams.clear()
        self._waiters.wake()
