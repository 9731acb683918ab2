"""The one thread that takes a runtime's events and hands them to the event loop.

next_event is the library's only blocking call, so a single thread polls it and passes the
events to the loop in batches (one loop wake-up per batch, not per event). Data events are
counted against a byte budget while they travel and, for stream data, until the host has read
them: when the budget is spent the thread stops taking events, and the library's own bound then
slows the network down, as it does for a host that polls slowly.
"""
from __future__ import annotations

import asyncio
import threading
from typing import Callable, Optional

from ..events import Event, EventKind
from ..runtime import Runtime as BlockingRuntime

BUDGET_BYTES = 4 * 1024 * 1024
EVENT_COST = 64  # bytes charged per data event on top of its payload, so empty ones count too
_POLL_SLICE = 0.05  # seconds; a stop request is seen within one slice
_DATA_KINDS = (EventKind.DATAGRAM_RECEIVED, EventKind.STREAM_DATA)


def cost_of(event: Event) -> int:
    """What a data event holds of the budget; 0 for lifecycle events."""
    return len(event.payload) + EVENT_COST if event.kind in _DATA_KINDS else 0


class EventPump:
    """Polls `runtime` on its own thread and calls `deliver(batch)` on `loop` with each batch.

    The pump owns the runtime's closing: after stop(), or when polling failed (`failure`), the
    thread closes the runtime, then resolves `finished` and calls `ended()` on the loop.
    """

    def __init__(self, runtime: BlockingRuntime, loop: asyncio.AbstractEventLoop,
                 deliver: Callable[[list[Event]], None], ended: Callable[[], None]) -> None:
        self._runtime = runtime
        self._loop = loop
        self._deliver = deliver
        self._ended = ended
        # Reentrant: release() may run from a finalizer on the pump thread while it holds the lock.
        self._lock = threading.Condition(threading.RLock())
        self._held = 0
        self._stopping = False
        self._batch: list[Event] = []
        self._batch_scheduled = False
        self.failure: Optional[BaseException] = None
        self.finished: asyncio.Future[None] = loop.create_future()
        self._thread = threading.Thread(target=self._run, name="norvane-quic-events", daemon=True)
        self._thread.start()

    @property
    def held(self) -> int:
        """Bytes of the budget held now (travelling events and unread stream data)."""
        with self._lock:
            return self._held

    def release(self, cost: int) -> None:
        """Gives back budget taken by a data event that was read or dropped."""
        if not cost:
            return
        with self._lock:
            self._held -= cost
            if self._held < BUDGET_BYTES:
                self._lock.notify_all()

    def stop(self) -> None:
        """Asks the thread to close the runtime and end; returns at once."""
        with self._lock:
            self._stopping = True
            self._lock.notify_all()

    def join(self) -> None:
        self._thread.join()

    def _run(self) -> None:
        try:
            while self._wait_for_budget() and not self._loop.is_closed():
                event = self._runtime.next_event(timeout=_POLL_SLICE)
                if event is not None:
                    self._hand_over(event)
        except BaseException as error:  # reported to every waiter by the loop side
            self.failure = error
        finally:
            self._runtime.close()
            self._notify_loop(self._finish)

    def _wait_for_budget(self) -> bool:
        """Waits while the budget is spent; False once stop() was called."""
        with self._lock:
            while self._held >= BUDGET_BYTES and not self._stopping:
                self._lock.wait()
            return not self._stopping

    def _hand_over(self, event: Event) -> None:
        with self._lock:
            self._held += cost_of(event)
            self._batch.append(event)
            if self._batch_scheduled:
                return
            self._batch_scheduled = True
        if not self._notify_loop(self._deliver_batch):
            self.stop()

    def _deliver_batch(self) -> None:
        with self._lock:
            batch, self._batch = self._batch, []
            self._batch_scheduled = False
        self._deliver(batch)

    def _finish(self) -> None:
        if not self.finished.done():
            self.finished.set_result(None)
        self._ended()

    def _notify_loop(self, callback: Callable[[], None]) -> bool:
        try:
            self._loop.call_soon_threadsafe(callback)
            return True
        except RuntimeError:  # the loop was closed without closing the runtime
            return False
