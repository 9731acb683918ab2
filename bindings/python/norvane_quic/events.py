"""Events from Runtime.next_event, as small immutable records."""
from __future__ import annotations

import dataclasses
import enum
from typing import Optional

FLAG_FIN = 1
FLAG_UNIDIRECTIONAL = 2


class EventKind(enum.IntEnum):
    CONNECTION_ACCEPTED = 1
    CONNECTION_ESTABLISHED = 2
    CONNECTION_CLOSED = 3
    DATAGRAM_RECEIVED = 4
    STREAM_OPENED = 5
    STREAM_DATA = 6
    STREAM_CLOSED = 7
    ENDPOINT_CLOSED = 8


@dataclasses.dataclass(frozen=True)
class Event:
    """One event. Identifiers are 0 where the event is not about such an object.

    payload: the peer's 44-byte key (accepted, established), the close reason (connection
    closed), the datagram or the stream bytes; empty otherwise. peer_id: the peer's 32-byte
    PeerId where the library knows it, else None.
    """

    kind: EventKind
    endpoint_id: int
    connection_id: int
    stream_id: int
    code: int
    flags: int
    peer_id: Optional[bytes]
    payload: bytes

    @property
    def fin(self) -> bool:
        """StreamData: the peer finished the stream (this event's payload is empty)."""
        return bool(self.flags & FLAG_FIN)

    @property
    def unidirectional(self) -> bool:
        """StreamOpened: the peer sends on this stream and this side only reads."""
        return bool(self.flags & FLAG_UNIDIRECTIONAL)

    @property
    def reason(self) -> str:
        """ConnectionClosed: the close reason as text."""
        return self.payload.decode("utf-8", "replace")
