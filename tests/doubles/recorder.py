"""What every server double of these tests shares: the devices it knows, a numbered record of
what happened, waiting on that record with a deadline, and use as an async context manager.

A double subclasses Recorder, calls `Recorder.__init__`, and implements `start()` and
`close()`; `EVENTS` names the events its `wait_event` accepts.
"""
import asyncio
import time
from typing import Optional


class ControlError(Exception):
    """An error of the control API: its HTTP status and text."""

    def __init__(self, status: int, text: str):
        super().__init__(text)
        self.status = status
        self.text = text


class Recorder:
    EVENTS: tuple = ()
    DEVICE = None  # the double's device type, with from_json

    def __init__(self, devices=()):
        self.devices = {}
        for d in devices:
            self.add_device(d)
        self._seq = 0
        self._events = []
        self._change = asyncio.Event()

    async def start(self) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        raise NotImplementedError

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    # --- devices -------------------------------------------------------------------------------

    def add_device(self, device) -> None:
        self.devices[device.name] = device

    def device(self, name):
        try:
            return self.devices[name]
        except KeyError:
            raise ControlError(404, f"no device {name!r}") from None

    # --- recording and waiting -----------------------------------------------------------------

    def _notify(self) -> None:
        self._change.set()
        self._change = asyncio.Event()

    def _next_seq(self) -> int:
        self._seq += 1
        return self._seq

    @property
    def seq(self) -> int:
        return self._seq

    def _event(self, device: Optional[str], event: str, **extra) -> None:
        self._events.append({"seq": self._next_seq(), "device": device, "event": event,
                             **extra, "time": time.time()})
        self._notify()

    def events(self, device: Optional[str] = None) -> list:
        return [e for e in self._events if device is None or e["device"] == device]

    async def _wait_until(self, found, timeout: float, what: str):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            result = found()
            if result is not None:
                return result
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise ControlError(408, f"timed out after {timeout}s waiting for {what}")
            change = self._change
            try:
                await asyncio.wait_for(change.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    async def wait_event(self, device: str, event: str, *, count=1, after=0,
                         timeout=5.0) -> dict:
        self.device(device)
        if event not in self.EVENTS:
            raise ControlError(400, f"event must be one of {self.EVENTS}")

        def found():
            hits = [e for e in self.events(device) if e["seq"] > after and e["event"] == event]
            return hits[count - 1] if len(hits) >= count else None

        return await self._wait_until(found, timeout, f"event {event} #{count} of {device}")

    # --- control API handlers every double offers ------------------------------------------------

    async def _c_state(self, q, body):
        return self.state()

    async def _c_device(self, q, body):
        self.add_device(self.DEVICE.from_json(body))
        return {"ok": True}

    async def _c_close(self, q, body):
        return {"closed": await self.close_conn(_need(body, "device"), body.get("conn"),
                                                int(body.get("code", 1000)))}

    async def _c_wait_event(self, q, body):
        event = await self.wait_event(
            _need(q, "device"), _need(q, "event"), count=_int(q, "count", 1),
            after=_int(q, "after", 0), timeout=_float(q, "timeout", 5.0))
        return {"event": event}

    async def _c_events(self, q, body):
        return {"events": self.events(q.get("device"))}


def _need(obj, key):
    if key not in obj:
        raise ControlError(400, f"missing `{key}`")
    return obj[key]


def _int(q, key, default):
    try:
        value = int(q.get(key, default))
    except ValueError:
        raise ControlError(400, f"`{key}` must be an integer") from None
    if key == "count" and value < 1:
        raise ControlError(400, "count starts at 1")
    return value


def _float(q, key, default):
    try:
        return float(q.get(key, default))
    except ValueError:
        raise ControlError(400, f"`{key}` must be a number") from None
