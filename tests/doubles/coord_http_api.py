"""The coordination double's plain HTTP API: enrolment, the browser sign-in start and device
sign-in, served beside /ws on the same listener, every request recorded.

- POST /enroll with an EnrollRequest. In mode "ok" the setup key must be one of the double's
  (--setup-key, /control/setup_key); with "sso_code" and "sso_verifier" the code must come
  from /oidc/start, unused, and SHA-256 of the verifier must be its challenge. The device is
  then registered: it gets a name, a token, a tunnel address 10.77.0.N/16 and may use /ws;
  enrolling the same public key again keeps its name and address. Enrolled devices are one
  mesh: on every hello of one of them the double pushes to each connected enrolled device the
  list of all of them, each reached at the address its /ws connection came from and the
  listen_port it asked for.
  Modes (/control/enroll_mode {"mode"}): "ok", "user_required" (401 {"error":
  "user_required"}), "mfa_required" (401 {"error": "mfa_required"}), a status number (that
  status, body "expired" for 403, "boom" otherwise), "slow" (answers after `delay` seconds,
  default 60), or {"reply": JSON} (200 with that body, for replies that must not decode).
- GET /oidc/start?purpose=app&port=P&code_challenge=C&app_state=S: 302 to
  http://127.0.0.1:P/callback?code=CODE&state=S with a fresh single-use code; in oidc mode
  "error" the redirect carries error=access_denied instead of a code.
- POST /device/sign-in with a device token as bearer (unknown: 401 {"error": "unknown device"}).
  Modes (/control/sign_in_mode {"mode", "expires_at"?}): "ok" ({"login_expires_at":
  expires_at}, or {} when expires_at is "absent"), "mfa_required", "wrong_password" (401
  {"error": "wrong password"}), or a status number (body "oops").
The admin double, when the coordination double serves it (coord_server.py --admin-user), lists
the enrolled devices from `admin_devices`: each with its name as id, its address, the endpoint
it connects from and, while connected, now as the time it was last seen. Its routes and DNS
records act on the mesh: a device's routes are its advertised routes in the peer list, which
goes out again to every connected device when a route changes, and the DNS records are a
dns_config push, sent after the peer list on every hello and to every connected device when a
record changes.
Control: GET /control/requests[?path=P] -> {"requests": [{"method", "path", "query",
"authorization", "content_type", "body"}]}.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import secrets
import time

from aiohttp import web

import coord_pushes



def _challenge_of(verifier: str) -> str:
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")


class HttpApi:
    def __init__(self, server, device_class, setup_keys=()):
        self.server = server
        self.device_class = device_class
        self.setup_keys = set(setup_keys)
        self.requests = []
        self.enroll_mode = "ok"
        self.enroll_delay = 60.0
        self.oidc_mode = "ok"
        self.sign_in_mode = "ok"
        self.sign_in_expires = None
        self.codes = {}  # code -> {"challenge", "used"}
        self.enrolled = {}  # public key -> device name
        self.addresses = {}  # device name -> tunnel address
        self.endpoints = {}  # device name -> "ip:port"
        self.details = {}  # device name -> {"platform", "created_at", "last_seen_at"}
        self.admin = None  # the admin double whose routes and DNS records the mesh follows
        self._sends = set()  # pushes under way, kept until done

    def add_routes(self, app: web.Application) -> None:
        app.router.add_post("/enroll", self._enroll)
        app.router.add_get("/oidc/start", self._oidc_start)
        app.router.add_post("/device/sign-in", self._device_sign_in)

    def add_control_routes(self, routes: list) -> None:
        routes += [
            ("POST", "/control/enroll_mode", self._c_enroll_mode),
            ("POST", "/control/oidc_mode", self._c_oidc_mode),
            ("POST", "/control/sign_in_mode", self._c_sign_in_mode),
            ("POST", "/control/setup_key", self._c_setup_key),
            ("GET", "/control/requests", self._c_requests),
        ]

    async def _record(self, request: web.Request) -> str:
        body = await request.text() if request.can_read_body else ""
        self.requests.append({"method": request.method, "path": request.path,
                              "query": request.query_string,
                              "authorization": request.headers.get("Authorization"),
                              "content_type": request.headers.get("Content-Type"),
                              "body": body, "time": time.time()})
        return body

    def _redeem(self, code, verifier) -> bool:
        entry = self.codes.get(code) if isinstance(code, str) else None
        if entry is None or entry["used"] or not isinstance(verifier, str):
            return False
        entry["used"] = True
        return hmac.compare_digest(entry["challenge"], _challenge_of(verifier))

    # --- enrolment -----------------------------------------------------------------------------

    async def _enroll(self, request: web.Request):
        body = await self._record(request)
        mode = self.enroll_mode
        if mode == "slow":
            await asyncio.sleep(self.enroll_delay)
            mode = "ok"
        if isinstance(mode, dict):
            return web.json_response(mode["reply"])
        if mode in ("user_required", "mfa_required"):
            return web.json_response({"error": mode}, status=401)
        if isinstance(mode, int):
            return web.Response(status=mode, text="expired" if mode == 403 else "boom")
        try:
            req = json.loads(body)
        except ValueError:
            return web.Response(status=400, text="not JSON")
        if req.get("setup_key") not in self.setup_keys:
            return web.Response(status=403, text="invalid setup key")
        if "sso_code" in req and not self._redeem(req.get("sso_code"), req.get("sso_verifier")):
            return web.json_response({"error": "invalid sign-in code"}, status=401)
        key = req.get("public_key_b64")
        if not isinstance(key, str) or len(key) != 44:
            return web.Response(status=400, text="bad public key")
        name = self.enrolled.get(key)
        if name is None:
            base = str(req.get("device_name") or "device")
            name = base
            while name in self.server.devices:
                name = f"{base}-{len(self.enrolled) + 1}"
            self.enrolled[key] = name
            self.addresses[name] = f"10.77.0.{len(self.enrolled)}"
            self.details[name] = {"platform": str(req.get("platform") or ""),
                                  "created_at": int(time.time()), "last_seen_at": None}
        token = "tok-" + secrets.token_hex(16)
        self.server.add_device(self.device_class(name, token, key))
        return web.json_response({"device_id": name, "device_token": token,
                                  "tunnel_ip": self.addresses[name], "tunnel_prefix": 16,
                                  "stun_port": 8788, "server_version": "0.18.0-test",
                                  "pending_approval": False})

    def mesh_list(self) -> dict:
        peers = []
        for key, name in self.enrolled.items():
            if name not in self.endpoints:
                continue
            peers.append({"public_key_b64": key, "device_name": name,
                          "tunnel_ip": self.addresses[name], "lan_endpoint": self.endpoints[name],
                          "port_rules": [], "advertised_routes": self._routes_of(name)})
        return {"type": "peer_list", "peers": peers}

    def admin_devices(self) -> list:
        """The enrolled devices as the admin API lists them."""
        devices = []
        for key, name in self.enrolled.items():
            info = self.details[name]
            online = bool(self.server._open_conns(name))
            entry = {"id": name, "device_name": name, "public_key_b64": key,
                     "tunnel_ip": self.addresses[name],
                     "last_seen_at": int(time.time()) if online else info["last_seen_at"],
                     "principal_type": "human", "group_name": "default",
                     "created_at": info["created_at"], "platform": info["platform"],
                     "revoked": False, "approved": True}
            if name in self.endpoints:
                entry["lan_endpoint"] = self.endpoints[name]
            devices.append(entry)
        return devices

    async def on_hello(self, conn) -> None:
        """An enrolled device announced itself: everyone enrolled gets the new list."""
        name = conn.device.name
        if name not in self.addresses:
            return
        peer = conn.transport.get_extra_info("peername") if conn.transport else None
        if peer and conn.listen_port:
            self.endpoints[name] = f"{peer[0]}:{conn.listen_port}"
        self.details[name]["last_seen_at"] = int(time.time())
        await self._send_to_mesh(json.dumps(self.mesh_list(), separators=(",", ":")))
        if self.admin is not None:
            await self._send(conn, coord_pushes.encode(self._dns_config()))

    def _routes_of(self, name) -> list:
        if self.admin is None:
            return []
        return [coord_pushes.advertised_route(r["cidr"], r["is_exit_node"])
                for r in self.admin.stored["routes"] if r["device_id"] == name]

    def _dns_config(self) -> dict:
        return coord_pushes.dns_config(records=[
            coord_pushes.dns_record(r["name"], r["address"])
            for r in self.admin.stored["dns/records"]])

    def mesh_changed(self, kind) -> None:
        """The admin double changed a kept list: the mesh follows its routes and records."""
        if kind == "routes":
            text = json.dumps(self.mesh_list(), separators=(",", ":"))
        elif kind == "dns/records":
            text = coord_pushes.encode(self._dns_config())
        else:
            return
        task = asyncio.ensure_future(self._send_to_mesh(text))
        self._sends.add(task)
        task.add_done_callback(self._sends.discard)

    async def _send_to_mesh(self, text) -> None:
        for target in list(self.server._conns.values()):
            if target.open and target.device.name in self.addresses:
                await self._send(target, text)

    @staticmethod
    async def _send(conn, text) -> None:
        try:
            await conn.ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass

    # --- browser sign-in -----------------------------------------------------------------------

    async def _oidc_start(self, request: web.Request):
        await self._record(request)
        q = request.query
        try:
            port = int(q.get("port", ""))
        except ValueError:
            return web.Response(status=400, text="bad port")
        challenge, state = q.get("code_challenge", ""), q.get("app_state", "")
        if q.get("purpose") != "app" or not 0 < port < 65536 or len(challenge) != 43 or not state:
            return web.Response(status=400, text="bad sign-in start")
        if self.oidc_mode == "error":
            target = f"http://127.0.0.1:{port}/callback?error=access_denied&state={state}"
        else:
            code = secrets.token_urlsafe(24)
            self.codes[code] = {"challenge": challenge, "used": False}
            target = f"http://127.0.0.1:{port}/callback?code={code}&state={state}"
        raise web.HTTPFound(target)

    # --- device sign-in ------------------------------------------------------------------------

    async def _device_sign_in(self, request: web.Request):
        body = await self._record(request)
        token = request.headers.get("Authorization", "")
        known = token.startswith("Bearer ") and any(
            hmac.compare_digest(d.token.encode(), token[7:].encode())
            for d in self.server.devices.values())
        if not known:
            return web.json_response({"error": "unknown device"}, status=401)
        mode = self.sign_in_mode
        if mode == "mfa_required":
            return web.json_response({"error": "mfa_required"}, status=401)
        if mode == "wrong_password":
            return web.json_response({"error": "wrong password"}, status=401)
        if isinstance(mode, int):
            return web.Response(status=mode, text="oops")
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            return web.Response(status=400, text="not JSON")
        if "sso_code" in req and not self._redeem(req.get("sso_code"), req.get("sso_verifier")):
            return web.json_response({"error": "invalid sign-in code"}, status=401)
        if self.sign_in_expires == "absent":
            return web.json_response({})
        return web.json_response({"login_expires_at": self.sign_in_expires})

    # --- control -------------------------------------------------------------------------------

    async def _c_enroll_mode(self, q, body):
        self.enroll_mode = body.get("mode", "ok")
        self.enroll_delay = float(body.get("delay", self.enroll_delay))
        return {"ok": True}

    async def _c_oidc_mode(self, q, body):
        self.oidc_mode = body.get("mode", "ok")
        return {"ok": True}

    async def _c_sign_in_mode(self, q, body):
        self.sign_in_mode = body.get("mode", "ok")
        self.sign_in_expires = body.get("expires_at")
        return {"ok": True}

    async def _c_setup_key(self, q, body):
        self.setup_keys.add(str(body["key"]))
        return {"ok": True}

    async def _c_requests(self, q, body):
        path = q.get("path")
        return {"requests": [r for r in self.requests if path is None or r["path"] == path]}
