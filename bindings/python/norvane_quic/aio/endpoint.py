"""An endpoint in the asyncio layer: outbound connections, accepted connections, its end."""
from __future__ import annotations

import asyncio
import collections
from typing import TYPE_CHECKING, Optional

from .._native import BytesLike
from ..errors import EndpointClosedError
from ..runtime import Endpoint as BlockingEndpoint
from .connection import Connection
from ._waiters import Waiters

if TYPE_CHECKING:
    from .runtime import Runtime

CONNECT_CANCELLED_REASON = "connect cancelled"


class Endpoint:
    """One bound UDP socket with one identity. `port` is the bound port.

    `async for connection in endpoint` yields the connections peers open (listening endpoints
    only), until the endpoint is closed.
    """

    def __init__(self, runtime: Runtime, handle: BlockingEndpoint) -> None:
        self._runtime = runtime
        self._handle = handle
        self.id = handle.id
        self.port = handle.port
        self._closed = False  # EndpointClosed arrived
        self._backlog: collections.deque[Connection] = collections.deque()
        self._connections: set[Connection] = set()  # registered connections of this endpoint
        self._waiters = Waiters()

    async def connect(self, address: str, peer_id: Optional[BytesLike] = None,
                      server_name: Optional[str] = None) -> Connection:
        """Connects to `address` (numeric "ip:port" or "[ipv6]:port") and waits until the
        connection is established; with `peer_id`, only that peer is admitted.

        Raises NorvaneQuicError at once for an unusable address (status -2), and
        ConnectionClosedError (code 1, the library's error text as reason) when the attempt
        fails: refused, unreachable, wrong peer. Cancelling it closes the attempt with code 0
        and reason "connect cancelled" and forgets it: nothing of it is kept or delivered.
        """
        self._runtime._check_open("connect")
        connection = Connection(self._runtime, self, self._handle.connect(address, peer_id, server_name))
        self._adopt(connection)
        try:
            await connection._established_or_closed()
        except asyncio.CancelledError:
            connection._handle.close(0, CONNECT_CANCELLED_REASON)
            connection._drop(0)
            self._runtime._forget(connection)
            self._connections.discard(connection)
            raise
        return connection

    async def accept(self) -> Connection:
        """The next connection a peer opened (established and verified). Raises
        EndpointClosedError once the endpoint is closed and every accepted connection was taken.
        Cancelling it takes nothing."""
        while True:
            if self._backlog:
                return self._backlog.popleft()
            if self._closed:
                raise EndpointClosedError("accept")
            self._runtime._check_open("accept")
            await self._waiters.wait()

    def __aiter__(self) -> Endpoint:
        return self

    async def __anext__(self) -> Connection:
        try:
            return await self.accept()
        except EndpointClosedError:
            raise StopAsyncIteration from None

    def allow(self, peer_id: BytesLike, allowed: bool = True) -> None:
        """Adds (or with allowed=False removes) a PeerId on an allow-list endpoint."""
        self._runtime._check_open("allow")
        self._handle.allow(peer_id, allowed)

    def close(self) -> None:
        """Closes the endpoint and its connections (each ends with code 0 and reason
        "endpoint closed"); their unread data is dropped. wait_closed() reports the end."""
        self._handle.close()
        for connection in self._connections:
            connection._drop(0)

    async def wait_closed(self) -> None:
        while not self._closed:
            self._runtime._check_open("wait_closed")
            await self._waiters.wait()

    def _adopt(self, connection: Connection) -> None:
        self._runtime._register(connection)
        self._connections.add(connection)

    # Called by the runtime's event dispatch.

    def _on_accepted(self, connection: Connection) -> None:
        self._adopt(connection)
        self._backlog.append(connection)
        self._waiters.wake()

    def _on_connection_closed(self, connection: Connection) -> None:
        self._connections.discard(connection)

    def _on_closed(self) -> None:
        self._closed = True
        self._waiters.wake()

    def _runtime_closed(self) -> None:
        self._waiters.wake()
