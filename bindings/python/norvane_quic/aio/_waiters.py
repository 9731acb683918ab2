"""Coroutines waiting for a change of one object's state."""
from __future__ import annotations

import asyncio


class Waiters:
    """wake() resumes every waiting coroutine; each then checks the state it waits for again.

    A waiter carries no value, so a waiter cancelled after its wake-up loses nothing, and the
    future of a finished or cancelled wait is always dropped.
    """

    def __init__(self) -> None:
        self._futures: set[asyncio.Future[None]] = set()

    async def wait(self) -> None:
        future: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._futures.add(future)
        try:
            await future
        finally:
            self._futures.discard(future)

    def wake(self) -> None:
        for future in self._futures:
            if not future.done():
                future.set_result(None)
