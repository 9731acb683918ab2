"""Authenticated peer-to-peer QUIC transport with raw Ed25519 keys, over libnorvane_quic.

    with Runtime() as runtime:
        endpoint = runtime.open_endpoint(seed, "127.0.0.1:0", accept_inbound=True, allow_any=True)
        event = runtime.next_event(timeout=1.0)

The asyncio layer is norvane_quic.aio.
"""
from .errors import (ConnectionClosedError, EndpointClosedError, NorvaneQuicError, QueueFullError,
                     RuntimeClosedError, Status, StreamClosedError)
from .events import Event, EventKind
from .identity import generate_seed, peer_id_from_seed
from .runtime import Connection, Endpoint, Runtime, Stream

__all__ = [
    "Connection",
    "ConnectionClosedError",
    "Endpoint",
    "EndpointClosedError",
    "Event",
    "EventKind",
    "NorvaneQuicError",
    "QueueFullError",
    "Runtime",
    "RuntimeClosedError",
    "Status",
    "Stream",
    "StreamClosedError",
    "generate_seed",
    "peer_id_from_seed",
]
