"""Test double of the coordination server: the `/ws` control channel plus a control API for tests.

Run it:
    /usr/bin/python3 tests/doubles/coord_server.py --devices devices.json [--port 0]
        [--control-port 0] [--host 127.0.0.1] [--control-host 127.0.0.1]
        [--cert server.pem --key server.key | --make-tls DIR [--tls-name NAME ...]]
        [--exit-on-stdin-eof] [--setup-key KEY ...] [--admin-user NAME]
When both listeners are up it prints one JSON line on stdout and flushes it:
    {"host": "127.0.0.1", "ws_port": 40001, "control_host": "127.0.0.1", "control_port": 40002,
     "scheme": "wss", "server_url": "https://127.0.0.1:40001", "ca_file": "/abs/DIR/ca.pem"}
`server_url` is what a device configuration holds; with --make-tls the double makes a CA and a
server certificate for localhost, 127.0.0.1, ::1, the bind host and every --tls-name, and
`ca_file` is the file to put in SSL_CERT_FILE (null without --make-tls). Without TLS the scheme is
"ws" and `server_url` starts with "http://". SIGTERM or SIGINT stop the double; with
--exit-on-stdin-eof it also stops when its stdin closes (the test that started it is gone).
Only loopback addresses are accepted, or any other single address when the double runs in a
network namespace of its own (never a wildcard address).
With --admin-user the same listener also serves the admin double (admin_server.py) for the
mesh's own devices, with that one administrator and the password in the environment variable
COORD_ADMIN_PASSWORD (never on the command line, where every local user could read it), and
without single sign-on.

Devices file: a JSON list of objects (or an object of such objects keyed by name):
    {"name": "a", "token": "tok-a", "public_key_b64": "...44 chars...",
     "auth": "accept" | 401 | 403 | any HTTP status, "ping": "never" | "periodic" |
     "ping_then_silence", "ping_interval": 1.0, "on_hello": [push, ...]}
Only `name` and `token` are required; auth defaults to "accept" and ping to "never".
`on_hello` pushes (each a text sent as is, or any other JSON value sent compact) go out in order
on every connection of the device right after its `hello` arrives, as a server sends the peer
list to a device that has just announced itself.

The channel:
- GET /ws with "Authorization: Bearer TOKEN". An unknown or missing token gets 401; a device
  whose auth is a status gets that status instead of the upgrade; otherwise the upgrade.
- Every frame a connection receives is recorded in order (text frames as their exact text,
  binary/ping/pong payloads as base64, close frames with their code). The first two text
  frames of a connection are also given as `first_two`.
- A client `signal` {"to_public_key_b64", "payload"} is forwarded to every open connection of the
  device(s) with that public key as {"type":"signal","from_public_key_b64":<sender's key>,
  "payload":...}; the sender's key is the one configured for its token, never one it claims.
- Ping modes (per device, applied to new connections; can be changed on open ones):
  never; periodic: a ping at once and then one every `ping_interval` seconds;
  ping_then_silence: one ping at once, then nothing at all from the server.
  Client pings are answered with a pong of the same payload.

Control API (HTTP, JSON in and out, on the control port). Errors are
{"error": text} with 400 (bad request), 404 (unknown device or connection),
408 (a wait timed out), 409 (no open connection to push to). `seq` is one counter over all
frames and events, so `after` (default 0) skips what happened before a point in time
that the caller read earlier from /control/state.
  GET  /control/state
       -> {"seq", "running", "ws_port", "devices": [{"name", "public_key_b64", "auth",
           "ping", "ping_interval", "open": [conn ids]}]}
  POST /control/device {"name", "token", "public_key_b64"?, "auth"?, "ping"?, "ping_interval"?,
       "on_hello"?}  adds or replaces a device                        -> {"ok": true}
  POST /control/auth {"device", "mode": "accept" | status}             -> {"ok": true}
  POST /control/on_hello {"device", "pushes": [push, ...]}  replaces the device's on_hello
       pushes (for later hellos; [] for none)                          -> {"ok": true}
  POST /control/ping {"device", "mode", "interval"?, "conn"?}
       sets the device's ping mode (and restarts pinging on its open connections), or with
       `conn` only that connection's                                   -> {"ok": true}
  POST /control/hold_signals {"device", "hold": true | false}  while held, the device's
       signals are recorded but not forwarded (event signal_held)     -> {"ok": true}
  POST /control/push {"device", "conn"?, and one of: "text": raw frame text |
       "json": any JSON value, sent compact | "kind": push kind, "args": {fields} (well-formed
       push built with defaults for missing fields)}                   -> {"sent": [conn ids]}
  POST /control/close {"device", "conn"?, "code"? (1000)}  clean WebSocket close
                                                                       -> {"closed": [ids]}
  POST /control/reset {"device", "conn"?, "how"?: "rst" (default) | "fin"}
       abrupt end without a close frame: TCP reset, or a plain FIN    -> {"reset": [ids]}
  POST /control/stop       closes the /ws listener and drops every connection (FIN, no close
                           frame, as when the process dies)            -> {"ok": true}
  POST /control/start      listens again on the same port             -> {"ok": true}
  POST /control/restart {"down_seconds"?: 0}  stop, wait, start       -> {"ok": true}
  GET  /control/wait?device=D[&kind=K][&frame=text|binary|ping|pong|close][&count=1][&after=0]
       [&timeout=5]  waits until D has sent `count` frames of that frame kind (text by default)
       whose JSON "type" is K (any when no K) -> {"frame": the count-th such frame}
  GET  /control/wait_event?device=D&event=E[&count=1][&after=0][&timeout=5]
       events: attempt (every upgrade request with D's token), rejected (answered with a
       status), connected, disconnected, ping_sent, signal_forwarded, signal_undeliverable,
       signal_held
       -> {"event": the count-th such event}
  GET  /control/messages?device=D[&conn=ID]
       -> {"connections": [{"id", "device", "open", "listen_port", "path_qs",
           "authorization", "first_two": [text, text], "frames": [...], "end"}]}
  GET  /control/events[?device=D] -> {"events": [...]}  (without D also the attempts and
       401s of unknown tokens, whose "device" is null)
A frame is {"seq", "conn", "frame", "text"?, "type"?, "data_b64"?, "code"?, "time"};
an event is {"seq", "device", "event", "conn"?, "status"?, ..., "time"}.

In-process (asyncio) use from Python tests:
    async with CoordServer([Device("a", "tok-a", key_a)], ssl_files=(cert, key)) as srv:
        srv.server_url, await srv.wait_message("a", "hello"), await srv.push("a", text), ...
"""

import argparse
import asyncio
import base64
import hmac
import ipaddress
import json
import os
import signal
import socket
import ssl
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

from aiohttp import WSMsgType, web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coord_http_api  # noqa: E402
import coord_pushes  # noqa: E402
import tls_ca  # noqa: E402
from recorder import ControlError, Recorder, _float, _int, _need  # noqa: E402,F401

PING_MODES = ("never", "periodic", "ping_then_silence")
FRAME_KINDS = ("text", "binary", "ping", "pong", "close")
EVENTS = ("attempt", "rejected", "connected", "disconnected", "ping_sent", "signal_forwarded",
          "signal_undeliverable", "signal_held")


def parse_auth(mode):
    if mode == "accept":
        return "accept"
    try:
        status = int(mode)
    except (TypeError, ValueError):
        raise ControlError(400, f"auth mode must be \"accept\" or an HTTP status, not {mode!r}")
    if not 200 <= status <= 599:
        raise ControlError(400, f"auth status {status} is not one the upgrade can answer with")
    return status


def parse_ping(mode, interval):
    if mode not in PING_MODES:
        raise ControlError(400, f"ping mode must be one of {PING_MODES}, not {mode!r}")
    try:
        interval = float(interval)
    except (TypeError, ValueError):
        raise ControlError(400, f"ping interval {interval!r} is not a number")
    if interval <= 0:
        raise ControlError(400, "ping interval must be positive")
    return mode, interval


def parse_pushes(pushes) -> list:
    if not isinstance(pushes, list):
        raise ControlError(400, "pushes must be a list")
    return [p if isinstance(p, str) else coord_pushes.encode(p) for p in pushes]


@dataclass
class Device:
    name: str
    token: str
    public_key_b64: Optional[str] = None
    auth: object = "accept"
    ping: str = "never"
    ping_interval: float = 1.0
    on_hello: list = field(default_factory=list)
    hold_signals: bool = False

    @staticmethod
    def from_json(obj) -> "Device":
        if not isinstance(obj, dict) or not isinstance(obj.get("name"), str) \
                or not isinstance(obj.get("token"), str):
            raise ControlError(400, "a device needs a text `name` and a text `token`")
        ping, interval = parse_ping(obj.get("ping", "never"), obj.get("ping_interval", 1.0))
        key = obj.get("public_key_b64")
        if key is not None and not isinstance(key, str):
            raise ControlError(400, "public_key_b64 must be text")
        return Device(obj["name"], obj["token"], key, parse_auth(obj.get("auth", "accept")),
                      ping, interval, parse_pushes(obj.get("on_hello", [])))


@dataclass
class Connection:
    id: int
    device: Device
    ws: web.WebSocketResponse
    transport: object
    listen_port: Optional[str]
    path_qs: str
    authorization: str
    frames: list = field(default_factory=list)
    open: bool = True
    end: Optional[str] = None
    pinger: Optional[asyncio.Task] = None
    closed_by_server: Optional[asyncio.Event] = None

    def first_two(self) -> list:
        return [f["text"] for f in self.frames if f["frame"] == "text"][:2]

    def to_json(self) -> dict:
        return {"id": self.id, "device": self.device.name, "open": self.open,
                "listen_port": self.listen_port, "path_qs": self.path_qs,
                "authorization": self.authorization, "first_two": self.first_two(),
                "frames": self.frames, "end": self.end}


def _bearer(header: Optional[str]) -> Optional[str]:
    if header is None or not header.startswith("Bearer "):
        return None
    return header[len("Bearer "):]


def _in_own_netns() -> bool:
    """True inside a named network namespace (one `ip netns add` made), never in the host's."""
    try:
        own = os.stat("/proc/self/ns/net")
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino):
            return True
    return False


def check_bind_address(host: str) -> None:
    """Only loopback, or a single address inside a network namespace a test made."""
    if host == "localhost":
        return
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"bind address {host!r} must be an IP address or localhost") from None
    if addr.is_loopback:
        return
    if addr.is_unspecified:
        raise ValueError("refusing to listen on a wildcard address")
    if not _in_own_netns():
        raise ValueError(f"refusing to listen on {host} outside a test network namespace")


def _url_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host


class CoordServer(Recorder):
    EVENTS = EVENTS
    DEVICE = Device

    def __init__(self, devices=(), *, host="127.0.0.1", port=0, control_host="127.0.0.1",
                 control_port: Optional[int] = 0, ssl_files=None, setup_keys=()):
        check_bind_address(host)
        if control_port is not None:
            check_bind_address(control_host)
        self.host = host
        self.ws_port = port
        self.control_host = control_host
        self.control_port = control_port
        Recorder.__init__(self, devices)
        self._ssl = None
        if ssl_files is not None:
            self._ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self._ssl.load_cert_chain(*ssl_files)
        self._conns = {}
        self._next_conn = 1
        self._frames = []
        self._ws_runner = None
        self._control_runner = None
        self._lifecycle = asyncio.Lock()
        self.api = coord_http_api.HttpApi(self, Device, setup_keys)
        self.admin = None  # an admin double served on the same listener, when set

    # --- lifecycle -----------------------------------------------------------------------------

    @property
    def scheme(self) -> str:
        return "wss" if self._ssl else "ws"

    @property
    def server_url(self) -> str:
        return f"{'https' if self._ssl else 'http'}://{_url_host(self.host)}:{self.ws_port}"

    @property
    def ws_url(self) -> str:
        return f"{self.scheme}://{_url_host(self.host)}:{self.ws_port}/ws"

    @property
    def running(self) -> bool:
        return self._ws_runner is not None

    async def start(self) -> None:
        await self.start_ws()
        if self.control_port is not None:
            # A peer list of ten thousand peers is a few megabytes.
            app = web.Application(client_max_size=64 * 1024 * 1024)
            self._add_control_routes(app)
            self._control_runner = web.AppRunner(app, access_log=None)
            await self._control_runner.setup()
            site = web.TCPSite(self._control_runner, self.control_host, self.control_port,
                               shutdown_timeout=1.0, reuse_address=True)
            await site.start()
            self.control_port = _bound_port(self._control_runner)

    async def start_ws(self) -> None:
        async with self._lifecycle:
            if self._ws_runner is not None:
                return
            app = web.Application()
            app.router.add_get("/ws", self._ws_handler)
            self.api.add_routes(app)
            if self.admin is not None:
                self.admin.add_routes(app)
            runner = web.AppRunner(app, access_log=None, handle_signals=False)
            await runner.setup()
            site = web.TCPSite(runner, self.host, self.ws_port, ssl_context=self._ssl,
                               shutdown_timeout=1.0, reuse_address=True)
            try:
                await site.start()
            except BaseException:
                await runner.cleanup()
                raise
            self._ws_runner = runner
            self.ws_port = _bound_port(runner)

    async def stop_ws(self) -> None:
        """Close the listener and drop every connection as a dying process would (FIN)."""
        async with self._lifecycle:
            if self._ws_runner is None:
                return
            for conn in self._open_conns():
                self._abort(conn, rst=False, why="server stopped")
            runner, self._ws_runner = self._ws_runner, None
            await runner.cleanup()

    async def restart(self, down_seconds: float = 0.0) -> None:
        await self.stop_ws()
        await asyncio.sleep(down_seconds)
        await self.start_ws()

    async def close(self) -> None:
        await self.stop_ws()
        if self._control_runner is not None:
            await self._control_runner.cleanup()
            self._control_runner = None

    # --- devices -------------------------------------------------------------------------------

    def set_auth(self, name, mode) -> None:
        self.device(name).auth = parse_auth(mode)

    def set_on_hello(self, name, pushes) -> None:
        self.device(name).on_hello = parse_pushes(pushes)

    def set_ping(self, name, mode, interval=None, conn_id=None) -> None:
        dev = self.device(name)
        mode, interval = parse_ping(mode, dev.ping_interval if interval is None else interval)
        if conn_id is None:
            dev.ping, dev.ping_interval = mode, interval
            targets = self._open_conns(name)
        else:
            targets = [self._conn(name, conn_id)]
        for conn in targets:
            self._start_pinger(conn, mode, interval)

    # --- recording and waiting -----------------------------------------------------------------

    def _frame(self, conn: Connection, kind: str, **extra) -> dict:
        frame = {"seq": self._next_seq(), "conn": conn.id, "frame": kind, **extra,
                 "time": time.time()}
        conn.frames.append(frame)
        self._frames.append((conn.device.name, frame))
        self._notify()
        return frame

    def frames(self, device: str) -> list:
        return [f for d, f in self._frames if d == device]

    def connections(self, device: Optional[str] = None) -> list:
        return [c for c in self._conns.values() if device is None or c.device.name == device]

    async def wait_message(self, device: str, kind: Optional[str] = None, *, frame="text",
                           count=1, after=0, timeout=5.0) -> dict:
        self.device(device)
        if frame not in FRAME_KINDS:
            raise ControlError(400, f"frame must be one of {FRAME_KINDS}")

        def found():
            hits = [f for f in self.frames(device) if f["seq"] > after and f["frame"] == frame
                    and (kind is None or f.get("type") == kind)]
            return hits[count - 1] if len(hits) >= count else None

        return await self._wait_until(found, timeout, f"{frame} frame {kind or ''} #{count} "
                                      f"from {device}")

    # --- acting on connections -----------------------------------------------------------------

    def _open_conns(self, device: Optional[str] = None) -> list:
        return [c for c in self.connections(device) if c.open]

    def _conn(self, device: str, conn_id) -> Connection:
        conn = self._conns.get(int(conn_id))
        if conn is None or conn.device.name != device:
            raise ControlError(404, f"no connection {conn_id} of device {device!r}")
        return conn

    def _targets(self, device: str, conn_id=None) -> list:
        self.device(device)
        if conn_id is not None:
            conn = self._conn(device, conn_id)
            return [conn] if conn.open else []
        return self._open_conns(device)

    async def push(self, device: str, text: str, conn_id=None) -> list:
        """Send one text frame, exactly `text`, to the device's open connection(s)."""
        if not isinstance(text, str):
            raise ControlError(400, "push text must be text")
        targets = self._targets(device, conn_id)
        if not targets:
            raise ControlError(409, f"device {device!r} has no open connection")
        sent = []
        for conn in targets:
            try:
                await conn.ws.send_str(text)
                sent.append(conn.id)
            except (ConnectionError, RuntimeError):
                pass
        return sent

    async def push_kind(self, device: str, kind: str, conn_id=None, **fields) -> list:
        try:
            push = coord_pushes.build(kind, **fields)
        except (TypeError, ValueError) as e:
            raise ControlError(400, f"cannot build {kind} push: {e}") from None
        return await self.push(device, coord_pushes.encode(push), conn_id)

    async def close_conn(self, device: str, conn_id=None, code=1000) -> list:
        closed = []
        for conn in self._targets(device, conn_id):
            conn.end = conn.end or f"closed by server ({code})"
            conn.closed_by_server = asyncio.Event()
            try:
                await conn.ws.close(code=code)
            finally:
                conn.closed_by_server.set()
            closed.append(conn.id)
        return closed

    def reset_conn(self, device: str, conn_id=None, how="rst") -> list:
        if how not in ("rst", "fin"):
            raise ControlError(400, "how must be \"rst\" or \"fin\"")
        reset = []
        for conn in self._targets(device, conn_id):
            self._abort(conn, rst=how == "rst", why=f"reset by server ({how})")
            reset.append(conn.id)
        return reset

    def _abort(self, conn: Connection, rst: bool, why: str) -> None:
        conn.end = conn.end or why
        self._stop_pinger(conn)
        transport = conn.transport
        if transport is None or transport.is_closing():
            return
        if rst:
            sock = transport.get_extra_info("socket")
            if sock is not None:
                # A zero linger time turns the close into a TCP reset.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        transport.abort()

    # --- pinging -------------------------------------------------------------------------------

    def _stop_pinger(self, conn: Connection) -> None:
        if conn.pinger is not None:
            conn.pinger.cancel()
            conn.pinger = None

    def _start_pinger(self, conn: Connection, mode: str, interval: float) -> None:
        self._stop_pinger(conn)
        if mode != "never" and conn.open:
            conn.pinger = asyncio.ensure_future(self._pinger(conn, mode, interval))

    async def _pinger(self, conn: Connection, mode: str, interval: float) -> None:
        try:
            while conn.open:
                await conn.ws.ping()
                self._event(conn.device.name, "ping_sent", conn=conn.id)
                if mode == "ping_then_silence":
                    return
                await asyncio.sleep(interval)
        except (ConnectionError, RuntimeError):
            pass

    # --- the /ws endpoint ----------------------------------------------------------------------

    def _device_by_token(self, token: Optional[str]) -> Optional[Device]:
        if token is None:
            return None
        for dev in self.devices.values():
            if hmac.compare_digest(dev.token.encode(), token.encode()):
                return dev
        return None

    async def _ws_handler(self, request: web.Request):
        dev = self._device_by_token(_bearer(request.headers.get("Authorization")))
        name = dev.name if dev else None
        self._event(name, "attempt", path_qs=request.path_qs)
        status = 401 if dev is None else dev.auth
        if status != "accept":
            self._event(name, "rejected", status=status)
            return web.Response(status=status, text="refused by the test server\n")

        ws = web.WebSocketResponse(autoping=False, autoclose=True, compress=False, timeout=2.0,
                                   max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        conn = Connection(self._next_conn, dev, ws, request.transport,
                          request.query.get("listen_port"), request.path_qs,
                          request.headers.get("Authorization", ""))
        self._next_conn += 1
        self._conns[conn.id] = conn
        self._event(name, "connected", conn=conn.id, listen_port=conn.listen_port)
        self._start_pinger(conn, dev.ping, dev.ping_interval)
        try:
            await self._read_loop(conn)
        finally:
            conn.open = False
            conn.end = conn.end or "closed by client"
            self._stop_pinger(conn)
            if conn.closed_by_server is not None:
                await conn.closed_by_server.wait()
            self._event(name, "disconnected", conn=conn.id, why=conn.end)
        return ws

    async def _read_loop(self, conn: Connection) -> None:
        ws = conn.ws
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                kind = None
                try:
                    obj = json.loads(msg.data)
                    if isinstance(obj, dict) and isinstance(obj.get("type"), str):
                        kind = obj["type"]
                except ValueError:
                    obj = None
                self._frame(conn, "text", text=msg.data, type=kind)
                if kind == "signal":
                    await self._forward_signal(conn, obj)
                elif kind == "hello":
                    for text in conn.device.on_hello:
                        await ws.send_str(text)
                    await self.api.on_hello(conn)
            elif msg.type in (WSMsgType.BINARY, WSMsgType.PING, WSMsgType.PONG):
                kind = {WSMsgType.BINARY: "binary", WSMsgType.PING: "ping",
                        WSMsgType.PONG: "pong"}[msg.type]
                self._frame(conn, kind, data_b64=base64.b64encode(msg.data).decode())
                if msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
            elif msg.type == WSMsgType.CLOSE:
                self._frame(conn, "close", code=msg.data)
                conn.end = conn.end or f"close frame from client ({msg.data})"
                return
            else:  # CLOSING (our own close), CLOSED (stream end) or ERROR
                if msg.type == WSMsgType.ERROR:
                    conn.end = conn.end or f"read error: {msg.data}"
                elif msg.type == WSMsgType.CLOSED:
                    conn.end = conn.end or "stream ended without a close frame"
                return

    async def _forward_signal(self, conn: Connection, msg: dict) -> None:
        name = conn.device.name
        to, payload = msg.get("to_public_key_b64"), msg.get("payload")
        sender = conn.device.public_key_b64
        if not isinstance(to, str) or not isinstance(payload, str) or sender is None:
            why = "sender has no public key" if sender is None else "malformed signal"
            self._event(name, "signal_undeliverable", conn=conn.id, to=to, why=why)
            return
        if conn.device.hold_signals:
            self._event(name, "signal_held", conn=conn.id, to=to)
            return
        text = coord_pushes.encode(coord_pushes.signal(sender, payload))
        delivered = []
        for target in list(self._conns.values()):
            if target.open and target.device.public_key_b64 == to:
                try:
                    await target.ws.send_str(text)
                    delivered.append(target.id)
                except (ConnectionError, RuntimeError):
                    pass
        if delivered:
            self._event(name, "signal_forwarded", conn=conn.id, to=to, delivered=delivered)
        else:
            self._event(name, "signal_undeliverable", conn=conn.id, to=to,
                        why="no open connection with that key")

    # --- control API ---------------------------------------------------------------------------

    def _add_control_routes(self, app: web.Application) -> None:
        routes = [
            ("GET", "/control/state", self._c_state),
            ("POST", "/control/device", self._c_device),
            ("POST", "/control/auth", self._c_auth),
            ("POST", "/control/ping", self._c_ping),
            ("POST", "/control/on_hello", self._c_on_hello),
            ("POST", "/control/hold_signals", self._c_hold_signals),
            ("POST", "/control/push", self._c_push),
            ("POST", "/control/close", self._c_close),
            ("POST", "/control/reset", self._c_reset),
            ("POST", "/control/stop", self._c_stop),
            ("POST", "/control/start", self._c_start),
            ("POST", "/control/restart", self._c_restart),
            ("GET", "/control/wait", self._c_wait),
            ("GET", "/control/wait_event", self._c_wait_event),
            ("GET", "/control/messages", self._c_messages),
            ("GET", "/control/events", self._c_events),
        ]
        self.api.add_control_routes(routes)
        for method, path, handler in routes:
            app.router.add_route(method, path, _json_endpoint(handler))

    def state(self) -> dict:
        return {"seq": self._seq, "running": self.running, "ws_port": self.ws_port,
                "devices": [{"name": d.name, "public_key_b64": d.public_key_b64, "auth": d.auth,
                             "ping": d.ping, "ping_interval": d.ping_interval,
                             "open": [c.id for c in self._open_conns(d.name)]}
                            for d in self.devices.values()]}

    async def _c_auth(self, q, body):
        self.set_auth(_need(body, "device"), _need(body, "mode"))
        return {"ok": True}

    async def _c_on_hello(self, q, body):
        self.set_on_hello(_need(body, "device"), _need(body, "pushes"))
        return {"ok": True}

    async def _c_hold_signals(self, q, body):
        hold = _need(body, "hold")
        if not isinstance(hold, bool):
            raise ControlError(400, "hold must be true or false")
        self.device(_need(body, "device")).hold_signals = hold
        return {"ok": True}

    async def _c_ping(self, q, body):
        self.set_ping(_need(body, "device"), _need(body, "mode"), body.get("interval"),
                      body.get("conn"))
        return {"ok": True}

    async def _c_push(self, q, body):
        device, conn = _need(body, "device"), body.get("conn")
        given = [k for k in ("text", "json", "kind") if k in body]
        if len(given) != 1:
            raise ControlError(400, "give exactly one of text, json, kind")
        if "text" in body:
            return {"sent": await self.push(device, body["text"], conn)}
        if "json" in body:
            return {"sent": await self.push(device, coord_pushes.encode(body["json"]), conn)}
        args = body.get("args", {})
        if not isinstance(args, dict):
            raise ControlError(400, "args must be an object")
        return {"sent": await self.push_kind(device, body["kind"], conn, **args)}

    async def _c_reset(self, q, body):
        return {"reset": self.reset_conn(_need(body, "device"), body.get("conn"),
                                         body.get("how", "rst"))}

    async def _c_stop(self, q, body):
        await self.stop_ws()
        return {"ok": True}

    async def _c_start(self, q, body):
        await self.start_ws()
        return {"ok": True}

    async def _c_restart(self, q, body):
        await self.restart(float(body.get("down_seconds", 0)))
        return {"ok": True}

    async def _c_wait(self, q, body):
        frame = await self.wait_message(
            _need(q, "device"), q.get("kind"), frame=q.get("frame", "text"),
            count=_int(q, "count", 1), after=_int(q, "after", 0),
            timeout=_float(q, "timeout", 5.0))
        return {"frame": frame}

    async def _c_messages(self, q, body):
        device = _need(q, "device")
        self.device(device)
        conns = self.connections(device)
        if "conn" in q:
            conns = [self._conn(device, _int(q, "conn", 0))]
        return {"connections": [c.to_json() for c in conns]}




def _json_endpoint(handler):
    async def endpoint(request: web.Request):
        try:
            body = {}
            if request.method == "POST" and request.can_read_body:
                body = await request.json()
                if not isinstance(body, dict):
                    raise ControlError(400, "the body must be a JSON object")
            result = await handler(request.query, body)
            return web.json_response(result)
        except ControlError as e:
            return web.json_response({"error": str(e)}, status=e.status)
        except ValueError as e:
            return web.json_response({"error": f"bad request: {e}"}, status=400)
    return endpoint


def _bound_port(runner: web.AppRunner) -> int:
    return runner.addresses[0][1]


def load_devices(path: str) -> list:
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if isinstance(data, dict):
        data = [{"name": name, **entry} for name, entry in data.items()]
    return [Device.from_json(entry) for entry in data]


def double_argument_parser(description: str, port_help: str) -> argparse.ArgumentParser:
    """The command line every double of ours takes: where it listens, its devices, its TLS."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help=port_help)
    p.add_argument("--control-host", default="127.0.0.1")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--devices", help="JSON file of devices")
    p.add_argument("--cert", help="server certificate chain (PEM)")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--make-tls", metavar="DIR", help="make a test CA and server certificate")
    p.add_argument("--tls-name", action="append", default=[],
                   help="extra name for the server certificate")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    return p


def parse_double_arguments(p: argparse.ArgumentParser, argv=None):
    args = p.parse_args(argv)
    try:
        check_bind_address(args.host)
        check_bind_address(args.control_host)
    except ValueError as e:
        raise SystemExit(str(e))
    return args


def tls_files_of(args):
    """(ssl_files or None, ca_file or None) from --make-tls or --cert/--key."""
    if args.make_tls:
        names = ["localhost", "127.0.0.1", "::1", args.host, *args.tls_name]
        made = tls_ca.make_test_ca(os.path.abspath(args.make_tls), names)
        return (made.cert, made.key), made.ca_cert
    if args.cert or args.key:
        if not (args.cert and args.key):
            raise SystemExit("--cert and --key go together")
        return (args.cert, args.key), None
    return None, None


async def serve_until_stopped(server, ready, exit_on_stdin_eof: bool) -> None:
    """Starts `server`, prints the ready line, and runs until SIGTERM/SIGINT (or stdin's end)."""
    await server.start()
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    if exit_on_stdin_eof:
        loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096)
                        or done.set())
    print(json.dumps(ready()), flush=True)
    await done.wait()
    await server.close()


async def _main(args) -> None:
    devices = load_devices(args.devices) if args.devices else []
    ssl_files, ca_file = tls_files_of(args)
    server = CoordServer(devices, host=args.host, port=args.port,
                         control_host=args.control_host, control_port=args.control_port,
                         ssl_files=ssl_files, setup_keys=args.setup_key)
    if args.admin_user:
        password = os.environ.get("COORD_ADMIN_PASSWORD", "")
        if not password:
            raise SystemExit("--admin-user needs the password in COORD_ADMIN_PASSWORD")
        attach_mesh_admin(server, args.admin_user, password)
    await serve_until_stopped(
        server,
        lambda: {"host": server.host, "ws_port": server.ws_port,
                 "control_host": server.control_host, "control_port": server.control_port,
                 "scheme": server.scheme, "server_url": server.server_url, "ca_file": ca_file},
        args.exit_on_stdin_eof)


def attach_mesh_admin(server: CoordServer, user: str, password: str):
    """Serves the admin double on the server's listener for this mesh: one administrator, the
    mesh's own devices, its routes and DNS records pushed to the mesh. Call before start()."""
    from admin_server import AdminServer  # pylint: disable=import-outside-toplevel
    admin = AdminServer(accounts={user: {"password": password, "mfa": None, "role": "admin"}},
                        fixed_token=None, devices=server.api.admin_devices,
                        on_change=server.api.mesh_changed, clock=lambda: int(time.time()))
    admin.oidc["enabled"] = False
    server.api.admin = admin
    server.admin = admin
    return admin


def main(argv=None) -> None:
    p = double_argument_parser("test coordination server", "port of /ws (0: any free port)")
    p.add_argument("--setup-key", action="append", default=[],
                   help="a setup key /enroll accepts (repeatable)")
    p.add_argument("--admin-user", help="serve the admin API too, with this administrator")
    asyncio.run(_main(parse_double_arguments(p, argv)))


if __name__ == "__main__":
    main()
