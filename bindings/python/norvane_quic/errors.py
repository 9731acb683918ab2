"""Failures of library calls, with the status and, where the library records one, its message."""
from __future__ import annotations

from typing import Optional

from ._statuses import STATUSES, Status


STATUS_NAMES: dict[int, str] = {value: meaning for value, (_, meaning) in STATUSES.items()}


class NorvaneQuicError(Exception):
    """A call returned a failure status.

    `status` is the library's status code, `message` the last-error text when the call records
    one for that status (None otherwise), `operation` the name of the failed call.
    """

    def __init__(self, operation: str, status: int, message: Optional[str] = None) -> None:
        self.operation = operation
        self.status = status
        self.message = message
        detail = message or STATUS_NAMES.get(status, "failure")
        super().__init__(f"{operation}: {detail} (status {status})")


class QueueFullError(NorvaneQuicError):
    """Stream.send found 256 writes already queued; the caller may retry once events were taken."""


class RuntimeClosedError(NorvaneQuicError):
    """The runtime was closed; nothing more can be done with it or its objects."""

    def __init__(self, operation: str, status: int = Status.INVALID_ARGUMENT,
                 message: Optional[str] = "the runtime is closed") -> None:
        super().__init__(operation, status, message)


class EndpointClosedError(NorvaneQuicError):
    """asyncio layer: the endpoint was closed, so no more connections arrive on it."""

    def __init__(self, operation: str) -> None:
        super().__init__(operation, Status.INVALID_ARGUMENT, "the endpoint is closed")


class ConnectionClosedError(NorvaneQuicError):
    """asyncio layer: the connection ended (or its attempt failed) with `code` and `reason`.

    A refused or failed attempt has code 1 and the library's error text as reason.
    """

    def __init__(self, operation: str, code: int, reason: str) -> None:
        self.code = code
        self.reason = reason
        super().__init__(operation, Status.INVALID_ARGUMENT, f"connection closed with code {code}: {reason}")


class StreamClosedError(NorvaneQuicError):
    """asyncio layer: the stream ended with `code` before the peer finished it (reset, abort,
    or its connection closing), or a write came after its end."""

    def __init__(self, operation: str, code: int) -> None:
        self.code = code
        super().__init__(operation, Status.INVALID_ARGUMENT, f"stream closed with code {code}")
