"""Failures of library calls, with the status and, where the library records one, its message."""

STATUS_NAMES = {
    -1: "invalid argument or unusable object",
    -2: "invalid value",
    -3: "stream send queue full",
    -1000: "internal fault",
    -1001: "binding failed",
    -1002: "local address unreadable",
    -1003: "datagrams unavailable",
    -1004: "datagram send failed",
}


class NorvaneQuicError(Exception):
    """A call returned a failure status.

    `status` is the library's status code, `message` the last-error text when the call records
    one for that status (None otherwise), `operation` the name of the failed call.
    """

    def __init__(self, operation, status, message=None):
        self.operation = operation
        self.status = status
        self.message = message
        detail = message or STATUS_NAMES.get(status, "failure")
        super().__init__(f"{operation}: {detail} (status {status})")


class QueueFullError(NorvaneQuicError):
    """Stream.send found 256 writes already queued; the caller may retry once events were taken."""


class RuntimeClosedError(NorvaneQuicError):
    """The runtime was closed; nothing more can be done with it or its objects."""
