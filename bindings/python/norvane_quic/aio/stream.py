"""A stream in the asyncio layer: reads wait for data, writes wait for room in the send queue."""
from __future__ import annotations

import asyncio
import collections
from typing import TYPE_CHECKING, Callable, Optional

from .._native import MAX_CLOSE_CODE, BytesLike
from ..errors import QueueFullError, StreamClosedError
from ..runtime import Stream as BlockingStream
from ._pump import EVENT_COST
from ._waiters import Waiters

if TYPE_CHECKING:
    from .connection import Connection
    from .runtime import Runtime

# The library has no event for room in a stream's send queue, so a write that finds it full
# retries after a pause that doubles from the first to the last value while the queue stays full.
_SEND_RETRY_FIRST = 0.0005
_SEND_RETRY_LAST = 0.01


class _Chunks:
    """The stream's received bytes not yet read, and the budget they hold.

    Whatever is still held is given back when the buffer is dropped, so a stream the host lets
    go of unread does not keep the runtime's budget.
    """

    def __init__(self, release: Callable[[int], None]) -> None:
        self._release = release
        self._chunks: collections.deque[bytes] = collections.deque()
        self._held = 0

    def __bool__(self) -> bool:
        return bool(self._chunks)

    def push(self, chunk: bytes) -> None:
        self._chunks.append(chunk)
        self._held += len(chunk) + EVENT_COST

    def pop(self) -> bytes:
        chunk = self._chunks.popleft()
        cost = len(chunk) + EVENT_COST
        self._held -= cost
        self._release(cost)
        return chunk

    def clear(self) -> None:
        held, self._held = self._held, 0
        self._chunks.clear()
        if held:
            self._release(held)

    def __del__(self) -> None:
        self.clear()


class Stream:
    """An ordered byte stream of a connection.

    `async for chunk in stream` yields the received bytes in chunks of at most 65536 bytes and
    ends when the peer finishes the stream; `await stream.read()` returns one chunk, b"" at the
    end. If the stream ends without the peer finishing it (reset, abort, its connection closing),
    reading gives the bytes received before, then raises StreamClosedError with the end code.
    `locally_opened`, `can_send` and `can_receive` tell what kind of stream it is.
    """

    def __init__(self, runtime: Runtime, connection: Connection, handle: BlockingStream, *,
                 locally_opened: bool, unidirectional: bool) -> None:
        self._runtime = runtime
        self.connection = connection
        self._handle = handle
        self.id = handle.id
        self.locally_opened = locally_opened
        self.can_send = locally_opened or not unidirectional
        self.can_receive = not (locally_opened and unidirectional)
        self._chunks = _Chunks(runtime._release)
        self._finished = False  # the peer finished its side
        self._end_code: Optional[int] = None  # the StreamClosed code, once it arrived
        self._dropped_code: Optional[int] = None  # set when the host closed the stream or its connection
        self._waiters = Waiters()

    @property
    def end_code(self) -> Optional[int]:
        """The code the stream ended with, once its end was reported; None before."""
        return self._end_code

    async def read(self) -> bytes:
        """The next received chunk; b"" once the peer finished the stream.

        Cancelling it consumes nothing: the chunk stays for the next read.
        """
        if not self.can_receive:
            raise ValueError("this side only sends on this stream")
        while True:
            self._runtime._check_open("read")
            if self._dropped_code is not None:
                raise StreamClosedError("read", self._dropped_code)
            if self._chunks:
                return self._chunks.pop()
            if self._finished:
                return b""
            if self._end_code is not None:
                raise StreamClosedError("read", self._end_code)
            await self._waiters.wait()

    def __aiter__(self) -> Stream:
        return self

    async def __anext__(self) -> bytes:
        chunk = await self.read()
        if not chunk:
            raise StopAsyncIteration
        return chunk

    async def send(self, data: BytesLike, fin: bool = False) -> None:
        """Queues one write (fin ends this side after it), waiting while 256 writes are queued.

        The bytes are copied when the write is queued. Cancelling a waiting send queues nothing
        of it; the stream stays usable.
        """
        delay = _SEND_RETRY_FIRST
        while True:
            self._runtime._check_open("send")
            code = self._dropped_code if self._dropped_code is not None else self._end_code
            if code is not None:
                raise StreamClosedError("send", code)
            try:
                self._handle.send(data, fin)
                return
            except QueueFullError:
                await asyncio.sleep(delay)
                delay = min(delay * 2, _SEND_RETRY_LAST)

    def close(self, code: int = 0) -> None:
        """Code 0: send what is queued, then finish; otherwise abort with `code`. Either way the
        host is done with the stream: unread data is dropped and later reads raise
        StreamClosedError. wait_closed() reports the end."""
        if self._dropped_code is None and self._end_code is None:
            self._handle.close(code)
        self._drop(min(code, MAX_CLOSE_CODE))

    async def wait_closed(self) -> int:
        """Waits for the stream's end and returns its code (0: both sides finished normally)."""
        while self._end_code is None:
            self._runtime._check_open("wait_closed")
            await self._waiters.wait()
        return self._end_code

    # Called by the runtime's event dispatch.

    def _on_data(self, payload: bytes, fin: bool) -> None:
        if fin:
            self._finished = True
        else:
            self._chunks.push(payload)
        self._waiters.wake()

    def _on_closed(self, code: int) -> None:
        self._end_code = code
        self._waiters.wake()

    def _drop(self, code: int) -> None:
        """The host is done with the stream: its data is no longer kept."""
        if self._dropped_code is None:
            self._dropped_code = code
        self._chunks.clear()
        self._waiters.wake()

    def _runtime_closed(self) -> None:
        self._chunks.clear()
        self._waiters.wake()
