"""The statuses of the C interface.

Written by scripts/statuses.py from NORVANE_QUIC_STATUSES in norvane_quic.h; do not edit.
"""
import enum


class Status(enum.IntEnum):
    """The failure statuses of norvane_quic.h (NORVANE_QUIC_ERR_*)."""

    INVALID_ARGUMENT = -1
    INVALID_VALUE = -2
    QUEUE_FULL = -3
    INTERNAL = -1000
    BIND = -1001
    LOCAL_ADDR = -1002
    DATAGRAMS_UNAVAILABLE = -1003
    DATAGRAM_SEND = -1004


# Every status, failures and successes alike: value -> (C constant, meaning).
STATUSES: dict[int, tuple[str, str]] = {
    0: ('NORVANE_QUIC_OK', 'success'),
    1: ('NORVANE_QUIC_EVENT_DELIVERED', 'norvane_quic_next_event: an event was delivered'),
    2: ('NORVANE_QUIC_BUFFER_TOO_SMALL', 'norvane_quic_next_event: the front payload is larger than the buffer'),
    -1: ('NORVANE_QUIC_ERR_INVALID_ARGUMENT', 'bad argument, unknown or unusable object, or closing runtime'),
    -2: ('NORVANE_QUIC_ERR_INVALID_VALUE', 'unparsable text, rejected option, seed or policy'),
    -3: ('NORVANE_QUIC_ERR_QUEUE_FULL', 'norvane_quic_stream_send: 256 writes already queued on the stream'),
    -1000: ('NORVANE_QUIC_ERR_INTERNAL', 'internal fault'),
    -1001: ('NORVANE_QUIC_ERR_BIND', 'norvane_quic_endpoint_open: binding or configuring failed'),
    -1002: ('NORVANE_QUIC_ERR_LOCAL_ADDR', 'norvane_quic_endpoint_open: the bound address is unreadable'),
    -1003: ('NORVANE_QUIC_ERR_DATAGRAMS_UNAVAILABLE', 'norvane_quic_connection_max_datagram_size: datagrams unavailable'),
    -1004: ('NORVANE_QUIC_ERR_DATAGRAM_SEND', 'norvane_quic_connection_send_datagram: unusable datagrams or lost connection'),
}
