"""The asyncio layer over the same library: await what waits for the network.

    from norvane_quic import aio

    async with aio.Runtime() as runtime:
        endpoint = runtime.open_endpoint(seed, "127.0.0.1:0")
        connection = await endpoint.connect("127.0.0.1:4433", peer_id=server_id)
        stream = connection.open_stream()
        await stream.send(b"hello", fin=True)
        reply = b"".join([chunk async for chunk in stream])

One thread per runtime polls the library's events and hands them to the loop. Cancelling an
await leaves nothing behind: waits for data, streams, connections or an end consume nothing, a
cancelled send queued nothing, and a cancelled connect closes and forgets its attempt.
"""
from ..errors import (ConnectionClosedError, EndpointClosedError, NorvaneQuicError, QueueFullError,
                      RuntimeClosedError, StreamClosedError)
from .connection import DATAGRAM_BACKLOG, Connection
from .endpoint import CONNECT_CANCELLED_REASON, Endpoint
from .runtime import Runtime
from .stream import Stream
from ._pump import BUDGET_BYTES

__all__ = [
    "BUDGET_BYTES",
    "CONNECT_CANCELLED_REASON",
    "Connection",
    "ConnectionClosedError",
    "DATAGRAM_BACKLOG",
    "Endpoint",
    "EndpointClosedError",
    "NorvaneQuicError",
    "QueueFullError",
    "Runtime",
    "RuntimeClosedError",
    "Stream",
    "StreamClosedError",
]
