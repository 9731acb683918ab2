"""The runtime and the objects it owns: endpoints, connections and streams.

Objects are thin handles (the runtime and an identifier); every call goes straight to the
library, which copies what it needs, so bytes passed in can be reused at once. Results that
arrive later come as events from Runtime.next_event.
"""
from __future__ import annotations

import contextlib
import ctypes
import math
import threading
import time
from typing import Any, Callable, Iterable, Iterator, Optional

from . import _native
from ._native import BytesLike
from .errors import NorvaneQuicError, QueueFullError, RuntimeClosedError, Status
from .events import Event, EventKind

_lib = _native.lib
_INITIAL_PAYLOAD_CAPACITY = 65536  # stream chunks, the largest usual payloads
_POLL_SLICE_MS = 200
_NO_PEER = bytes(_native.PEER_ID_LEN)


def _text(value: Optional[str]) -> Optional[bytes]:
    return None if value is None else value.encode("utf-8")


class Runtime:
    """A library runtime with its two worker threads. Use it as a context manager, or close().

    Any thread may use it. close() waits for calls in progress, so no call can reach the library
    after the handle is freed; a next_event waiting at that moment returns None.
    """

    def __init__(self) -> None:
        handle = ctypes.c_void_p()
        status = _lib.norvane_quic_runtime_open(ctypes.byref(handle))
        if status != _native.OK:
            raise NorvaneQuicError("runtime_open", status)
        self._handle: Optional[ctypes.c_void_p] = handle
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._calls = 0
        # Each polling thread gets its own payload buffer, so threads may poll at the same time.
        self._buffers = threading.local()

    def __enter__(self) -> Runtime:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes every endpoint and stops the workers; later calls on this runtime fail."""
        with self._lock:
            handle, self._handle = self._handle, None
            while handle is not None and self._calls:
                self._idle.wait()
        if handle is not None:
            _lib.norvane_quic_runtime_close(handle)

    @contextlib.contextmanager
    def _calling(self, operation: str) -> Iterator[ctypes.c_void_p]:
        """The handle, held open for one library call. Raises once the runtime is closed."""
        with self._lock:
            if self._handle is None:
                raise RuntimeClosedError(operation)
            self._calls += 1
            handle = self._handle
        try:
            yield handle
        finally:
            with self._lock:
                self._calls -= 1
                if not self._calls:
                    self._idle.notify_all()

    def _call(self, operation: str, function: Callable[..., int], *args: Any, recorded: tuple[int, ...] = ()) -> None:
        """Calls `function(handle, *args)` and raises for a failure status; `recorded` lists the
        statuses for which the library leaves a message."""
        with self._calling(operation) as handle:
            status = function(handle, *args)
            if status == _native.OK:
                return
            message = self._last_error(handle) if status in recorded else None
        error_type = QueueFullError if status == Status.QUEUE_FULL else NorvaneQuicError
        raise error_type(operation, status, message)

    def _call_quietly(self, function: Callable[..., None], *args: Any) -> None:
        """Calls a function without a result; on a closed runtime there is nothing left to do."""
        try:
            with self._calling(function.__name__) as handle:
                function(handle, *args)
        except RuntimeClosedError:
            pass

    @staticmethod
    def _last_error(handle: ctypes.c_void_p) -> str:
        buffer = ctypes.create_string_buffer(1024)
        length = _lib.norvane_quic_last_error(handle, buffer, len(buffer))
        return buffer.raw[:length].decode("utf-8", "replace") if length > 0 else ""

    def last_error(self) -> str:
        """The last failure message recorded on this runtime (empty if none)."""
        with self._calling("last_error") as handle:
            return self._last_error(handle)

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, waiting at most `timeout` seconds (None: without limit, 0: not at all).

        Returns None when no event came in time, or when the runtime was closed during the wait;
        raises RuntimeClosedError when it was closed before.
        """
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        waited = False
        while True:
            left_ms = _POLL_SLICE_MS if deadline is None else math.ceil((deadline - time.monotonic()) * 1000)
            try:
                # Waiting in slices lets close() find no call in progress within one slice.
                with self._calling("next_event") as handle:
                    event = self._take(handle, max(0, min(left_ms, _POLL_SLICE_MS)))
            except RuntimeClosedError:
                if waited:
                    return None
                raise
            waited = True
            if event is not None or (deadline is not None and time.monotonic() >= deadline):
                return event

    def _take(self, handle: ctypes.c_void_p, wait_ms: int) -> Optional[Event]:
        buffer = getattr(self._buffers, "payload", None)
        if buffer is None:
            buffer = self._buffers.payload = (ctypes.c_uint8 * _INITIAL_PAYLOAD_CAPACITY)()
        record = _native.NorvaneQuicEvent()
        needed = ctypes.c_uint32()
        while True:
            status = _lib.norvane_quic_next_event(handle, wait_ms, ctypes.byref(record), buffer, len(buffer),
                                                  ctypes.byref(needed))
            if status == _native.BUFFER_TOO_SMALL:
                buffer = self._buffers.payload = (ctypes.c_uint8 * needed.value)()
                wait_ms = 0  # the event waits at the front
                continue
            if status == _native.EVENT_DELIVERED:
                return _event_from(record, buffer)
            if status == _native.NO_EVENT:
                return None
            raise NorvaneQuicError("next_event", status)

    def open_endpoint(self, seed: BytesLike, bind: Optional[str] = None, *, accept_inbound: bool = False,
                      allowed_peers: Iterable[BytesLike] = (), allow_any: bool = False,
                      alpn: Optional[str] = None) -> Endpoint:
        """Binds one UDP socket with the identity of `seed`.

        bind: numeric "ip:port" or "[ipv6]:port"; None means "0.0.0.0:0". Peers are admitted by
        PeerId from `allowed_peers` (editable later with Endpoint.allow), or all with allow_any.
        """
        seed_array = _native.fixed_bytes(seed, _native.SEED_LEN, "seed")
        peers = [bytes(peer) for peer in allowed_peers]
        for peer in peers:
            if len(peer) != _native.PEER_ID_LEN:
                raise ValueError(f"a PeerId is {_native.PEER_ID_LEN} bytes, not {len(peer)}")
        peer_array = (ctypes.c_uint8 * max(1, len(peers) * _native.PEER_ID_LEN)).from_buffer_copy(
            b"".join(peers).ljust(1, b"\0"))
        endpoint_id = ctypes.c_uint64()
        port = ctypes.c_uint16()
        trust = _native.TRUST_ANY_ED25519 if allow_any else _native.TRUST_ALLOW_LIST
        try:
            self._call("endpoint_open", _lib.norvane_quic_endpoint_open, _text(bind), seed_array, accept_inbound, trust,
                       peer_array if peers else None, len(peers), ctypes.byref(endpoint_id), ctypes.byref(port),
                       _text(alpn), recorded=(Status.INVALID_VALUE, Status.BIND, Status.LOCAL_ADDR))
        finally:
            ctypes.memset(seed_array, 0, _native.SEED_LEN)
        return Endpoint(self, endpoint_id.value, port.value)

    def connection(self, connection_id: int) -> Connection:
        """The connection an event names (for instance one that a peer opened)."""
        return Connection(self, connection_id)

    def stream(self, stream_id: int) -> Stream:
        """The stream an event names (for instance one that a peer opened)."""
        return Stream(self, stream_id)


def _event_from(record: _native.NorvaneQuicEvent, buffer: ctypes.Array[ctypes.c_uint8]) -> Event:
    peer_id = bytes(record.peer_id)
    return Event(kind=EventKind(record.kind), endpoint_id=record.endpoint_id, connection_id=record.connection_id,
                 stream_id=record.stream_id, code=record.code, flags=record.flags,
                 peer_id=None if peer_id == _NO_PEER else peer_id,
                 payload=ctypes.string_at(buffer, record.payload_len))


class Endpoint:
    """One bound UDP socket with one identity. `port` is the bound port."""

    def __init__(self, runtime: Runtime, endpoint_id: int, port: int) -> None:
        self.runtime = runtime
        self.id = endpoint_id
        self.port = port

    def __enter__(self) -> Endpoint:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def connect(self, address: str, peer_id: Optional[BytesLike] = None,
                server_name: Optional[str] = None) -> Connection:
        """Starts a connection to `address`; with `peer_id`, only that peer is admitted.

        Returns at once: ConnectionEstablished, or ConnectionClosed with code 1 and the error as
        reason, follows as an event.
        """
        pinned = None if peer_id is None else _native.fixed_bytes(peer_id, _native.PEER_ID_LEN, "peer_id")
        connection_id = ctypes.c_uint64()
        self.runtime._call("connection_open", _lib.norvane_quic_connection_open, self.id, _text(address),
                           _text(server_name), pinned, ctypes.byref(connection_id), recorded=(Status.INVALID_VALUE,))
        return Connection(self.runtime, connection_id.value)

    def allow(self, peer_id: BytesLike, allowed: bool = True) -> None:
        """Adds (or with allowed=False removes) a PeerId on an allow-list endpoint."""
        peer = _native.fixed_bytes(peer_id, _native.PEER_ID_LEN, "peer_id")
        self.runtime._call("endpoint_set_peer_allowed", _lib.norvane_quic_endpoint_set_peer_allowed, self.id, peer,
                           1 if allowed else 0, recorded=(Status.INVALID_VALUE,))

    def close(self) -> None:
        """Closes the endpoint and its connections; ConnectionClosed and EndpointClosed follow."""
        self.runtime._call_quietly(_lib.norvane_quic_endpoint_close, self.id)


class Connection:
    """A connection to a verified peer, named by its identifier."""

    def __init__(self, runtime: Runtime, connection_id: int) -> None:
        self.runtime = runtime
        self.id = connection_id

    def send_datagram(self, data: BytesLike) -> None:
        """Sends one unreliable datagram; larger than max_datagram_size() fails with status -2."""
        buffer, length = _native.byte_buffer(data)
        self.runtime._call("connection_send_datagram", _lib.norvane_quic_connection_send_datagram, self.id, buffer,
                           length, recorded=(Status.INVALID_VALUE, Status.DATAGRAM_SEND))

    def max_datagram_size(self) -> int:
        """The largest datagram payload now; it can grow as the path is probed."""
        size = ctypes.c_int32()
        self.runtime._call("connection_max_datagram_size", _lib.norvane_quic_connection_max_datagram_size, self.id,
                           ctypes.byref(size), recorded=(Status.DATAGRAMS_UNAVAILABLE,))
        return size.value

    def open_stream(self, bidirectional: bool = True) -> Stream:
        """Opens a stream on the established connection; writes may follow at once."""
        stream_id = ctypes.c_uint64()
        self.runtime._call("stream_open", _lib.norvane_quic_stream_open, self.id, 1 if bidirectional else 0,
                           ctypes.byref(stream_id))
        return Stream(self.runtime, stream_id.value)

    def close(self, code: int = 0, reason: Optional[str] = None) -> None:
        """Closes with an application code and reason, both reported to the peer."""
        self.runtime._call_quietly(_lib.norvane_quic_connection_close, self.id, code, _text(reason))


class Stream:
    """An ordered byte stream, named by its identifier."""

    def __init__(self, runtime: Runtime, stream_id: int) -> None:
        self.runtime = runtime
        self.id = stream_id

    def send(self, data: BytesLike, fin: bool = False) -> None:
        """Queues one write; fin ends this side after it. QueueFullError when 256 are waiting."""
        buffer, length = _native.byte_buffer(data)
        self.runtime._call("stream_send", _lib.norvane_quic_stream_send, self.id, buffer, length, 1 if fin else 0)

    def close(self, code: int = 0) -> None:
        """Code 0: finish gracefully after queued writes; otherwise abort with that code."""
        self.runtime._call_quietly(_lib.norvane_quic_stream_close, self.id, code)
