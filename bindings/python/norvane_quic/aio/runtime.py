"""The asyncio runtime: one library runtime, its event thread, and the routing of its events."""
from __future__ import annotations

import asyncio
from typing import Iterable, Optional, Union

from .._native import BytesLike
from ..errors import RuntimeClosedError
from ..events import Event, EventKind
from ..runtime import Connection as BlockingConnection
from ..runtime import Runtime as BlockingRuntime
from ..runtime import Stream as BlockingStream
from .connection import Connection
from .endpoint import Endpoint
from .stream import Stream
from ._pump import EventPump, cost_of

_Object = Union[Endpoint, Connection, Stream]


class Runtime:
    """A library runtime for one asyncio event loop. Use it with `async with`, or aclose().

        async with Runtime() as runtime:
            endpoint = runtime.open_endpoint(seed, "127.0.0.1:0", accept_inbound=True, allow_any=True)

    Every event goes to the object it is about: accepted connections to their endpoint's
    accept(), datagrams and peer-opened streams to their connection, stream data to its stream.
    Calls that return at once in the library are plain methods; what waits for the network is
    awaited. Use the runtime and its objects from the loop's thread only.
    """

    def __init__(self) -> None:
        self._blocking: Optional[BlockingRuntime] = None
        self._pump: Optional[EventPump] = None
        self._closing = False
        self._objects: dict[int, _Object] = {}

    async def __aenter__(self) -> Runtime:
        if self._blocking is not None or self._closing:
            raise RuntimeError("a Runtime is entered once")
        loop = asyncio.get_running_loop()
        self._blocking = BlockingRuntime()
        self._pump = EventPump(self._blocking, loop, self._dispatch, self._pump_ended)
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    @property
    def closed(self) -> bool:
        return self._closing

    async def aclose(self) -> None:
        """Ends every wait on the runtime's objects with RuntimeClosedError, then closes the
        library runtime and joins the event thread. If the await is cancelled the close still
        completes (within the library's bounded teardown) before the cancellation propagates."""
        pump = self._pump
        self._closing = True
        if pump is None:
            return
        if not pump.finished.done():
            self._end_waits()
            pump.stop()
            try:
                await asyncio.shield(pump.finished)
            except asyncio.CancelledError:
                pump.join()
                raise
        pump.join()
        if pump.failure is not None:
            raise RuntimeError("the event thread failed") from pump.failure

    def open_endpoint(self, seed: BytesLike, bind: Optional[str] = None, *, accept_inbound: bool = False,
                      allowed_peers: Iterable[BytesLike] = (), allow_any: bool = False,
                      alpn: Optional[str] = None) -> Endpoint:
        """Binds one UDP socket with the identity of `seed` (see norvane_quic.Runtime.open_endpoint)."""
        blocking = self._usable("open_endpoint")
        endpoint = Endpoint(self, blocking.open_endpoint(seed, bind, accept_inbound=accept_inbound,
                                                         allowed_peers=allowed_peers, allow_any=allow_any,
                                                         alpn=alpn))
        self._register(endpoint)
        return endpoint

    def last_error(self) -> str:
        """The last failure message recorded on this runtime (empty if none)."""
        return self._usable("last_error").last_error()

    def _usable(self, operation: str) -> BlockingRuntime:
        self._check_open(operation)
        assert self._blocking is not None
        return self._blocking

    def _check_open(self, operation: str) -> None:
        if self._pump is not None and self._pump.failure is not None:
            raise RuntimeClosedError(operation, message="the event thread failed") from self._pump.failure
        if self._closing or self._blocking is None:
            raise RuntimeClosedError(operation)

    def _end_waits(self) -> None:
        objects, self._objects = list(self._objects.values()), {}
        for obj in objects:
            obj._runtime_closed()

    def _pump_ended(self) -> None:
        """The event thread ended; unless aclose() stopped it, it failed and the runtime is gone."""
        if not self._closing:
            self._closing = True
            self._end_waits()

    def _register(self, obj: _Object) -> None:
        self._objects[obj.id] = obj

    def _forget(self, obj: _Object) -> None:
        if self._objects.get(obj.id) is obj:
            del self._objects[obj.id]

    def _release(self, cost: int) -> None:
        if self._pump is not None:
            self._pump.release(cost)

    # Event routing, on the loop's thread.

    def _dispatch(self, batch: list[Event]) -> None:
        if self._closing:
            return  # the thread is stopping; the budget no longer matters
        for event in batch:
            self._route(event)

    def _route(self, event: Event) -> None:
        kind = event.kind
        if kind == EventKind.STREAM_DATA:
            stream = self._objects.get(event.stream_id)
            if isinstance(stream, Stream) and stream._dropped_code is None and event.payload:
                stream._on_data(event.payload, fin=False)  # its budget is given back as it is read
                return
            self._release(cost_of(event))
            if isinstance(stream, Stream) and event.fin:
                stream._on_data(b"", fin=True)
        elif kind == EventKind.DATAGRAM_RECEIVED:
            self._release(cost_of(event))
            connection = self._objects.get(event.connection_id)
            if isinstance(connection, Connection):
                connection._on_datagram(event.payload)
        elif kind == EventKind.STREAM_OPENED:
            connection = self._objects.get(event.connection_id)
            if isinstance(connection, Connection):
                stream = Stream(self, connection, BlockingStream(connection._handle.runtime, event.stream_id),
                                locally_opened=False, unidirectional=event.unidirectional)
                self._register(stream)
                connection._on_stream_opened(stream)
        elif kind == EventKind.STREAM_CLOSED:
            stream = self._objects.pop(event.stream_id, None)
            if isinstance(stream, Stream):
                stream._on_closed(event.code)
                stream.connection._on_stream_closed(stream)
        elif kind == EventKind.CONNECTION_ACCEPTED:
            endpoint = self._objects.get(event.endpoint_id)
            if isinstance(endpoint, Endpoint):
                connection = Connection(self, endpoint,
                                        BlockingConnection(endpoint._handle.runtime, event.connection_id))
                connection._on_established(event.peer_id, event.payload)
                endpoint._on_accepted(connection)
        elif kind == EventKind.CONNECTION_ESTABLISHED:
            connection = self._objects.get(event.connection_id)
            if isinstance(connection, Connection):
                connection._on_established(event.peer_id, event.payload)
        elif kind == EventKind.CONNECTION_CLOSED:
            connection = self._objects.pop(event.connection_id, None)
            if isinstance(connection, Connection):
                connection._on_closed(event.code, event.reason)
                connection.endpoint._on_connection_closed(connection)
        elif kind == EventKind.ENDPOINT_CLOSED:
            endpoint = self._objects.pop(event.endpoint_id, None)
            if isinstance(endpoint, Endpoint):
                endpoint._on_closed()
