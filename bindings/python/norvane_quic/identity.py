"""Seeds and PeerIds; no runtime needed."""
from __future__ import annotations

import ctypes

from . import _native
from ._native import BytesLike
from .errors import NorvaneQuicError


def generate_seed() -> bytes:
    """32 fresh secret bytes from the system's random source: an Ed25519 private key."""
    seed = (ctypes.c_uint8 * _native.SEED_LEN)()
    status = _native.lib.norvane_quic_generate_seed(seed)
    if status != _native.OK:
        raise NorvaneQuicError("generate_seed", status)
    return bytes(seed)


def peer_id_from_seed(seed: BytesLike) -> tuple[bytes, bytes]:
    """Returns (peer_id, spki): the 32-byte PeerId and the 44-byte public-key encoding of `seed`."""
    seed_array = _native.fixed_bytes(seed, _native.SEED_LEN, "seed")
    peer_id = (ctypes.c_uint8 * _native.PEER_ID_LEN)()
    spki = (ctypes.c_uint8 * _native.SPKI_LEN)()
    status = _native.lib.norvane_quic_peer_id_from_seed(seed_array, peer_id, spki)
    ctypes.memset(seed_array, 0, _native.SEED_LEN)
    if status != _native.OK:
        raise NorvaneQuicError("peer_id_from_seed", status)
    return bytes(peer_id), bytes(spki)
