"""Test double of the relay server: binary WebSocket frames between devices, plus a control API.

Run it:
    /usr/bin/python3 tests/doubles/relay_server.py --devices devices.json [--port 0]
        [--control-port 0] [--host 127.0.0.1] [--control-host 127.0.0.1]
        [--cert server.pem --key server.key | --make-tls DIR [--tls-name NAME ...]]
        [--exit-on-stdin-eof]
When both listeners are up it prints one JSON line on stdout and flushes it:
    {"host": "127.0.0.1", "port": 40001, "control_host": "127.0.0.1", "control_port": 40002,
     "scheme": "wss", "url": "wss://127.0.0.1:40001/relay", "ca_file": "/abs/DIR/ca.pem"}
`url` is what a relay grant names (any path is served). With --make-tls the double makes a CA and
a server certificate as the coordination double does (tls_ca.py); `ca_file` is null otherwise.
SIGTERM or SIGINT stop the double; with --exit-on-stdin-eof it also stops when its stdin closes.
Only loopback addresses are accepted, or a single address inside a network namespace a test made.

Devices file: a JSON list of {"name", "token": 64 hex digits, and "relay_id": 64 hex digits or
"public_key_b64": the device's key (the relay id is then its SHA-256)}.

Frames (the first byte is the type; integers big-endian):
    0x01 hello     relay id (32), expires_at (u64, Unix seconds), token (32): 73 bytes
    0x02 accepted
    0x03 data      relay id (32), datagram
    0x04 rejected  reason text
A connection's first binary message must be a hello. It is accepted when the relay id is known,
the token is the device's and expires_at is not before the double's clock (real time, unless a
test set it); otherwise 0x04 with "malformed hello", "unknown device", "invalid token" or
"grant expired". Until then nothing else is forwarded. A data frame from an accepted device goes
to the newest open accepted connection of the device its relay id names, with the relay id
replaced by the sender's; one for nobody is dropped (event "undeliverable").

For tests, a device's next hellos can be answered differently (`on_hello`):
    {"mode": "check"}                   the normal check (the default)
    {"mode": "reply", "hex": "04..."}   this binary message instead, and the device is accepted
                                        only when it starts 0x02
    {"mode": "text", "text": "..."}     a text message instead
    {"mode": "close"}                   a clean close instead
    {"mode": "silent"}                  no answer at all

Control API (HTTP, JSON in and out, on the control port); errors as the coordination double's.
  GET  /control/state      -> {"seq", "now", "devices": [{"name", "relay_id", "open": [ids]}]}
  POST /control/device {"name", "token", "relay_id" | "public_key_b64"}  adds or replaces
  POST /control/on_hello {"device", "mode", "hex"?, "text"?}
  POST /control/clock {"now": seconds | null}  the clock hellos are checked against
  POST /control/send {"device", "hex", "conn"?}  one binary message to the device's accepted
       open connection(s)                                            -> {"sent": [ids]}
  POST /control/close {"device", "conn"?, "code"? (1000)}  clean close -> {"closed": [ids]}
  POST /control/reset {"device", "conn"?}  drops the connection without a close frame
                                                                     -> {"reset": [ids]}
  GET  /control/wait?device=D[&frame=binary|text|ping|pong|close][&type=N][&count=1][&after=0]
       [&timeout=5]  the count-th frame of that kind (binary by default) from D whose first
       byte is N (any when no type)                                  -> {"frame"}
  GET  /control/wait_event?device=D&event=E[&count=1][&after=0][&timeout=5]
       events: connected (upgrade; device null until the hello names it), hello (with "result":
       "accepted" or the rejection reason, or the override's mode), disconnected, forwarded
       (to: the receiving device), undeliverable, sent (by /control/send)
  GET  /control/messages?device=D -> {"connections": [{"id", "device", "open", "accepted",
       "path_qs", "headers", "frames", "end"}]}
  GET  /control/events[?device=D] -> {"events": [...]}
A frame is {"seq", "conn", "frame", "hex"?, "text"?, "code"?, "time"}; an event is {"seq",
"device", "event", "conn"?, ...}. Devices are named in frames and events once their hello named
them; a connection's earlier frames are filed under that name too.
"""

import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

from aiohttp import WSMsgType, web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coord_server import (_bound_port, _json_endpoint, _url_host,  # noqa: E402
                          check_bind_address, double_argument_parser,
                          parse_double_arguments, serve_until_stopped, tls_files_of)
from recorder import ControlError, Recorder, _float, _int, _need  # noqa: E402

HELLO, ACCEPTED, DATA, REJECTED = 0x01, 0x02, 0x03, 0x04
HELLO_SIZE = 73
DATA_HEADER = 33
FRAME_KINDS = ("binary", "text", "ping", "pong", "close")
EVENTS = ("connected", "hello", "disconnected", "forwarded", "undeliverable", "sent")
HELLO_MODES = ("check", "reply", "text", "close", "silent")


def _hex32(value, what: str) -> bytes:
    try:
        raw = bytes.fromhex(value) if isinstance(value, str) else None
    except ValueError:
        raw = None
    if raw is None or len(raw) != 32:
        raise ControlError(400, f"{what} must be 64 hexadecimal digits")
    return raw


def _hex(value, what: str) -> bytes:
    try:
        return bytes.fromhex(value)
    except (TypeError, ValueError):
        raise ControlError(400, f"{what} must be hexadecimal text") from None


def relay_id_of_key(public_key_b64: str) -> bytes:
    try:
        key = base64.b64decode(public_key_b64, validate=True)
    except (binascii.Error, ValueError):
        key = b""
    if len(key) != 32:
        raise ControlError(400, "public_key_b64 must be base64 of 32 bytes")
    return hashlib.sha256(key).digest()


def hello_frame(relay_id: bytes, expires_at: int, token: bytes) -> bytes:
    return bytes([HELLO]) + relay_id + struct.pack(">Q", expires_at) + token


def data_frame(relay_id: bytes, datagram: bytes) -> bytes:
    return bytes([DATA]) + relay_id + datagram


@dataclass
class Device:
    name: str
    token: bytes
    relay_id: bytes
    on_hello: dict = field(default_factory=lambda: {"mode": "check"})

    @staticmethod
    def from_json(obj) -> "Device":
        if not isinstance(obj, dict) or not isinstance(obj.get("name"), str):
            raise ControlError(400, "a device needs a text `name`")
        token = _hex32(obj.get("token"), "token")
        if "relay_id" in obj:
            relay_id = _hex32(obj["relay_id"], "relay_id")
        elif isinstance(obj.get("public_key_b64"), str):
            relay_id = relay_id_of_key(obj["public_key_b64"])
        else:
            raise ControlError(400, "a device needs `relay_id` or `public_key_b64`")
        return Device(obj["name"], token, relay_id)


def parse_on_hello(body: dict) -> dict:
    mode = body.get("mode")
    if mode not in HELLO_MODES:
        raise ControlError(400, f"mode must be one of {HELLO_MODES}, not {mode!r}")
    if mode == "reply":
        return {"mode": mode, "bytes": _hex(body.get("hex"), "hex")}
    if mode == "text":
        if not isinstance(body.get("text"), str):
            raise ControlError(400, "text mode needs a `text`")
        return {"mode": mode, "text": body["text"]}
    return {"mode": mode}


@dataclass
class Connection:
    id: int
    ws: web.WebSocketResponse
    transport: object
    path_qs: str
    headers: dict
    device: Optional[Device] = None
    helloed: bool = False
    accepted: bool = False
    open: bool = True
    end: Optional[str] = None
    frames: list = field(default_factory=list)

    def to_json(self) -> dict:
        return {"id": self.id, "device": self.device.name if self.device else None,
                "open": self.open, "accepted": self.accepted, "path_qs": self.path_qs,
                "headers": self.headers, "frames": self.frames, "end": self.end}


class RelayServer(Recorder):
    EVENTS = EVENTS
    DEVICE = Device

    def __init__(self, devices=(), *, host="127.0.0.1", port=0, control_host="127.0.0.1",
                 control_port: Optional[int] = 0, ssl_files=None):
        check_bind_address(host)
        if control_port is not None:
            check_bind_address(control_host)
        self.host, self.port = host, port
        self.control_host, self.control_port = control_host, control_port
        Recorder.__init__(self, devices)
        self._ssl = None
        if ssl_files is not None:
            self._ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self._ssl.load_cert_chain(*ssl_files)
        self.now: Optional[int] = None
        self._conns = {}
        self._next_conn = 1
        self._runner = None
        self._control_runner = None

    # --- lifecycle -----------------------------------------------------------------------------

    @property
    def scheme(self) -> str:
        return "wss" if self._ssl else "ws"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{_url_host(self.host)}:{self.port}/relay"

    async def start(self) -> None:
        app = web.Application()
        app.router.add_get("/{tail:.*}", self._ws_handler)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=self._ssl,
                           shutdown_timeout=1.0, reuse_address=True)
        await site.start()
        self.port = _bound_port(self._runner)
        if self.control_port is not None:
            control = web.Application()
            for method, path, handler in self._control_routes():
                control.router.add_route(method, path, _json_endpoint(handler))
            self._control_runner = web.AppRunner(control, access_log=None)
            await self._control_runner.setup()
            site = web.TCPSite(self._control_runner, self.control_host, self.control_port,
                               shutdown_timeout=1.0, reuse_address=True)
            await site.start()
            self.control_port = _bound_port(self._control_runner)

    async def close(self) -> None:
        for conn in list(self._conns.values()):
            if conn.open:
                await conn.ws.close()
        for runner in (self._runner, self._control_runner):
            if runner is not None:
                await runner.cleanup()
        self._runner = self._control_runner = None

    # --- devices and the clock -----------------------------------------------------------------

    def _by_relay_id(self, relay_id: bytes) -> Optional[Device]:
        for dev in self.devices.values():
            if dev.relay_id == relay_id:
                return dev
        return None

    def clock(self) -> int:
        return int(time.time()) if self.now is None else self.now

    # --- recording and waiting -----------------------------------------------------------------

    def _event(self, device: Optional[Device], event: str, **extra) -> None:
        Recorder._event(self, device.name if device else None, event, **extra)

    def _frame(self, conn: Connection, kind: str, **extra) -> None:
        conn.frames.append({"seq": self._next_seq(), "conn": conn.id, "frame": kind, **extra,
                            "time": time.time()})
        self._notify()

    def frames(self, device: str) -> list:
        out = []
        for conn in self._conns.values():
            if conn.device is not None and conn.device.name == device:
                out.extend(conn.frames)
        return sorted(out, key=lambda f: f["seq"])

    def connections(self, device: Optional[str] = None) -> list:
        return [c for c in self._conns.values()
                if device is None or (c.device is not None and c.device.name == device)]

    async def wait_frame(self, device: str, *, frame="binary", type=None, count=1, after=0,
                         timeout=5.0) -> dict:
        self.device(device)
        if frame not in FRAME_KINDS:
            raise ControlError(400, f"frame must be one of {FRAME_KINDS}")

        def found():
            hits = [f for f in self.frames(device) if f["seq"] > after and f["frame"] == frame
                    and (type is None or f.get("hex", "")[:2] == f"{type:02x}")]
            return hits[count - 1] if len(hits) >= count else None

        return await self._wait_until(found, timeout, f"{frame} frame #{count} from {device}")

    # --- acting on connections -----------------------------------------------------------------

    def _targets(self, device: str, conn_id=None) -> list:
        dev = self.device(device)
        conns = [c for c in self._conns.values() if c.open and c.accepted and c.device is dev]
        if conn_id is not None:
            conns = [c for c in conns if c.id == int(conn_id)]
        return conns

    async def send(self, device: str, payload: bytes, conn_id=None) -> list:
        sent = []
        for conn in self._targets(device, conn_id):
            try:
                await conn.ws.send_bytes(payload)
                sent.append(conn.id)
            except (ConnectionError, RuntimeError):
                pass
        if not sent:
            raise ControlError(409, f"device {device!r} has no accepted open connection")
        self._event(self.device(device), "sent", conns=sent, hex=payload.hex())
        return sent

    async def close_conn(self, device: str, conn_id=None, code=1000) -> list:
        closed = []
        for conn in self._targets(device, conn_id):
            conn.end = conn.end or f"closed by server ({code})"
            await conn.ws.close(code=code)
            closed.append(conn.id)
        return closed

    def reset_conn(self, device: str, conn_id=None) -> list:
        reset = []
        for conn in self._targets(device, conn_id):
            conn.end = conn.end or "reset by server"
            if conn.transport is not None and not conn.transport.is_closing():
                conn.transport.abort()
            reset.append(conn.id)
        return reset

    # --- the relay endpoint --------------------------------------------------------------------

    async def _ws_handler(self, request: web.Request):
        ws = web.WebSocketResponse(autoping=True, autoclose=True, compress=False, timeout=2.0,
                                   max_msg_size=1024 * 1024)
        await ws.prepare(request)
        conn = Connection(self._next_conn, ws, request.transport, request.path_qs,
                          {k: v for k, v in request.headers.items()})
        self._next_conn += 1
        self._conns[conn.id] = conn
        self._event(None, "connected", conn=conn.id, path_qs=conn.path_qs)
        try:
            await self._read_loop(conn)
        finally:
            conn.open = False
            conn.end = conn.end or "closed by client"
            self._event(conn.device, "disconnected", conn=conn.id, why=conn.end)
        return ws

    async def _read_loop(self, conn: Connection) -> None:
        while True:
            msg = await conn.ws.receive()
            if msg.type == WSMsgType.BINARY:
                self._frame(conn, "binary", hex=msg.data.hex())
                if not conn.helloed:
                    conn.helloed = True
                    await self._on_hello(conn, msg.data)
                elif conn.accepted and msg.data[:1] == bytes([DATA]) and len(msg.data) >= DATA_HEADER:
                    await self._forward(conn, msg.data)
            elif msg.type == WSMsgType.TEXT:
                self._frame(conn, "text", text=msg.data)
            elif msg.type in (WSMsgType.PING, WSMsgType.PONG):
                self._frame(conn, "ping" if msg.type == WSMsgType.PING else "pong",
                            hex=bytes(msg.data).hex())
            elif msg.type == WSMsgType.CLOSE:
                self._frame(conn, "close", code=msg.data)
                conn.end = conn.end or f"close frame from client ({msg.data})"
                return
            else:
                if msg.type == WSMsgType.ERROR:
                    conn.end = conn.end or f"read error: {msg.data}"
                elif msg.type == WSMsgType.CLOSED:
                    conn.end = conn.end or "stream ended without a close frame"
                return

    async def _on_hello(self, conn: Connection, frame: bytes) -> None:
        if len(frame) != HELLO_SIZE or frame[0] != HELLO:
            await self._reject(conn, None, "malformed hello")
            return
        relay_id, token = frame[1:33], frame[41:73]
        (expires_at,) = struct.unpack(">Q", frame[33:41])
        dev = self._by_relay_id(relay_id)
        if dev is None:
            await self._reject(conn, None, "unknown device")
            return
        conn.device = dev
        override = dev.on_hello
        if override["mode"] == "reply":
            payload = override["bytes"]
            await conn.ws.send_bytes(payload)
            conn.accepted = payload[:1] == bytes([ACCEPTED])
            self._event(dev, "hello", conn=conn.id, result="reply", expires_at=expires_at)
            return
        if override["mode"] == "text":
            await conn.ws.send_str(override["text"])
            self._event(dev, "hello", conn=conn.id, result="text", expires_at=expires_at)
            return
        if override["mode"] == "close":
            self._event(dev, "hello", conn=conn.id, result="close", expires_at=expires_at)
            conn.end = "closed by server during hello"
            await conn.ws.close()
            return
        if override["mode"] == "silent":
            self._event(dev, "hello", conn=conn.id, result="silent", expires_at=expires_at)
            return
        if not hmac.compare_digest(token, dev.token):
            await self._reject(conn, dev, "invalid token", expires_at)
            return
        if expires_at < self.clock():
            await self._reject(conn, dev, "grant expired", expires_at)
            return
        conn.accepted = True
        await conn.ws.send_bytes(bytes([ACCEPTED]))
        self._event(dev, "hello", conn=conn.id, result="accepted", expires_at=expires_at)

    async def _reject(self, conn: Connection, dev: Optional[Device], reason: str,
                      expires_at=None) -> None:
        await conn.ws.send_bytes(bytes([REJECTED]) + reason.encode())
        self._event(dev, "hello", conn=conn.id, result=reason, expires_at=expires_at)

    async def _forward(self, conn: Connection, frame: bytes) -> None:
        target = self._by_relay_id(frame[1:DATA_HEADER])
        datagram = frame[DATA_HEADER:]
        receivers = [] if target is None else self._targets(target.name)
        if not receivers:
            self._event(conn.device, "undeliverable", conn=conn.id,
                        to_relay_id=frame[1:DATA_HEADER].hex(), size=len(datagram))
            return
        newest = max(receivers, key=lambda c: c.id)
        try:
            await newest.ws.send_bytes(data_frame(conn.device.relay_id, datagram))
        except (ConnectionError, RuntimeError):
            self._event(conn.device, "undeliverable", conn=conn.id, to=target.name,
                        size=len(datagram))
            return
        self._event(conn.device, "forwarded", conn=conn.id, to=target.name, to_conn=newest.id,
                    size=len(datagram))

    # --- control API ---------------------------------------------------------------------------

    def _control_routes(self):
        return [
            ("GET", "/control/state", self._c_state),
            ("POST", "/control/device", self._c_device),
            ("POST", "/control/on_hello", self._c_on_hello),
            ("POST", "/control/clock", self._c_clock),
            ("POST", "/control/send", self._c_send),
            ("POST", "/control/close", self._c_close),
            ("POST", "/control/reset", self._c_reset),
            ("GET", "/control/wait", self._c_wait),
            ("GET", "/control/wait_event", self._c_wait_event),
            ("GET", "/control/messages", self._c_messages),
            ("GET", "/control/events", self._c_events),
        ]

    def state(self) -> dict:
        return {"seq": self._seq, "now": self.clock(),
                "devices": [{"name": d.name, "relay_id": d.relay_id.hex(),
                             "open": [c.id for c in self._targets(d.name)]}
                            for d in self.devices.values()]}

    async def _c_on_hello(self, q, body):
        self.device(_need(body, "device")).on_hello = parse_on_hello(body)
        return {"ok": True}

    async def _c_clock(self, q, body):
        now = _need(body, "now")
        if now is not None and (not isinstance(now, int) or isinstance(now, bool) or now < 0):
            raise ControlError(400, "now must be whole seconds or null")
        self.now = now
        return {"ok": True}

    async def _c_send(self, q, body):
        payload = _hex(_need(body, "hex"), "hex")
        return {"sent": await self.send(_need(body, "device"), payload, body.get("conn"))}

    async def _c_reset(self, q, body):
        return {"reset": self.reset_conn(_need(body, "device"), body.get("conn"))}

    async def _c_wait(self, q, body):
        kind = q.get("type")
        frame = await self.wait_frame(
            _need(q, "device"), frame=q.get("frame", "binary"),
            type=None if kind is None else _int(q, "type", 0), count=_int(q, "count", 1),
            after=_int(q, "after", 0), timeout=_float(q, "timeout", 5.0))
        return {"frame": frame}

    async def _c_messages(self, q, body):
        device = _need(q, "device")
        self.device(device)
        return {"connections": [c.to_json() for c in self.connections(device)]}




def load_devices(path: str) -> list:
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return [Device.from_json(entry) for entry in data]


async def _main(args) -> None:
    devices = load_devices(args.devices) if args.devices else []
    ssl_files, ca_file = tls_files_of(args)
    server = RelayServer(devices, host=args.host, port=args.port, control_host=args.control_host,
                         control_port=args.control_port, ssl_files=ssl_files)
    await serve_until_stopped(
        server,
        lambda: {"host": server.host, "port": server.port, "control_host": server.control_host,
                 "control_port": server.control_port, "scheme": server.scheme, "url": server.url,
                 "ca_file": ca_file},
        args.exit_on_stdin_eof)


def main(argv=None) -> None:
    p = double_argument_parser("test relay server", "relay port (0: any free port)")
    asyncio.run(_main(parse_double_arguments(p, argv)))


if __name__ == "__main__":
    main()
