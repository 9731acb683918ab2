"""Loads the shared library and declares the C functions with their exact argument types.

The library is looked for, in order: the file named by the environment variable
NORVANE_QUIC_LIBRARY, a copy beside this package, then the system's library search.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import Iterator, Union

BytesLike = Union[bytes, bytearray, memoryview]

_c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
_c_uint64_p = ctypes.POINTER(ctypes.c_uint64)

SEED_LEN = 32
PEER_ID_LEN = 32
SPKI_LEN = 44
OK = 0
NO_EVENT = 0  # next_event: no event in time, or the runtime began closing
EVENT_DELIVERED = 1
BUFFER_TOO_SMALL = 2
TRUST_ALLOW_LIST = 0
TRUST_ANY_ED25519 = 1
MAX_CALL_BYTES = 2**31 - 1  # lengths are signed 32-bit
MAX_CLOSE_CODE = 2**62 - 1  # larger close codes are clamped to it


class NorvaneQuicEvent(ctypes.Structure):
    """The 80-byte event record of norvane_quic_next_event."""

    _fields_ = [
        ("kind", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("endpoint_id", ctypes.c_uint64),
        ("connection_id", ctypes.c_uint64),
        ("stream_id", ctypes.c_uint64),
        ("code", ctypes.c_uint64),
        ("payload_len", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("peer_id", ctypes.c_uint8 * PEER_ID_LEN),
    ]


assert ctypes.sizeof(NorvaneQuicEvent) == 80


def _candidates() -> Iterator[str]:
    explicit = os.environ.get("NORVANE_QUIC_LIBRARY")
    if explicit:
        yield explicit
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libnorvane_quic.so.0", "libnorvane_quic.so"):
        path = os.path.join(here, name)
        if os.path.exists(path):
            yield path
    found = ctypes.util.find_library("norvane_quic")
    if found:
        yield found


def _load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    detail = "; ".join(tried) if tried else "nothing found"
    raise ImportError("cannot load libnorvane_quic (set NORVANE_QUIC_LIBRARY to its path): " + detail)


lib = _load()


def _declare(name: str, restype: object, *argtypes: object) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_i32, _u32, _u64 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64
_runtime_p = ctypes.c_void_p

_declare("norvane_quic_runtime_open", _i32, ctypes.POINTER(_runtime_p))
_declare("norvane_quic_runtime_close", None, _runtime_p)
_declare("norvane_quic_last_error", _i32, _runtime_p, ctypes.c_char_p, _i32)
_declare("norvane_quic_next_event", _i32, _runtime_p, _i32, ctypes.POINTER(NorvaneQuicEvent), _c_uint8_p, _i32,
         ctypes.POINTER(_u32))
_declare("norvane_quic_generate_seed", _i32, _c_uint8_p)
_declare("norvane_quic_peer_id_from_seed", _i32, _c_uint8_p, _c_uint8_p, _c_uint8_p)
_declare("norvane_quic_endpoint_open", _i32, _runtime_p, ctypes.c_char_p, _c_uint8_p, ctypes.c_bool, _u32,
         _c_uint8_p, _i32, _c_uint64_p, ctypes.POINTER(ctypes.c_uint16), ctypes.c_char_p)
_declare("norvane_quic_endpoint_close", None, _runtime_p, _u64)
_declare("norvane_quic_endpoint_set_peer_allowed", _i32, _runtime_p, _u64, _c_uint8_p, _i32)
_declare("norvane_quic_connection_open", _i32, _runtime_p, _u64, ctypes.c_char_p, ctypes.c_char_p, _c_uint8_p,
         _c_uint64_p)
_declare("norvane_quic_connection_close", None, _runtime_p, _u64, _u64, ctypes.c_char_p)
_declare("norvane_quic_connection_send_datagram", _i32, _runtime_p, _u64, _c_uint8_p, _i32)
_declare("norvane_quic_connection_max_datagram_size", _i32, _runtime_p, _u64, ctypes.POINTER(_i32))
_declare("norvane_quic_stream_open", _i32, _runtime_p, _u64, _i32, _c_uint64_p)
_declare("norvane_quic_stream_send", _i32, _runtime_p, _u64, _c_uint8_p, _i32, _i32)
_declare("norvane_quic_stream_close", None, _runtime_p, _u64, _u64)


def byte_buffer(data: BytesLike) -> tuple[object, int]:
    """A pointer to the bytes of `data` and their count, for one call (the library copies them).

    bytes and writable buffers are passed in place; only read-only buffers that are not bytes, or
    non-contiguous ones, are copied first. The result must not outlive `data`.
    """
    view = memoryview(data)
    if view.nbytes > MAX_CALL_BYTES:
        raise ValueError(f"at most {MAX_CALL_BYTES} bytes per call, not {view.nbytes}")
    if not view.nbytes:
        return None, 0
    if isinstance(data, bytes):
        return ctypes.cast(ctypes.c_char_p(data), _c_uint8_p), len(data)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B")
    if view.readonly:
        return (ctypes.c_uint8 * view.nbytes).from_buffer_copy(view), view.nbytes
    return (ctypes.c_uint8 * view.nbytes).from_buffer(view), view.nbytes


def fixed_bytes(data: BytesLike, length: int, what: str) -> ctypes.Array[ctypes.c_uint8]:
    """A C array of exactly `length` bytes from `data`, or ValueError."""
    data = bytes(data)
    if len(data) != length:
        raise ValueError(f"{what} must be {length} bytes, not {len(data)}")
    return (ctypes.c_uint8 * length).from_buffer_copy(data)
