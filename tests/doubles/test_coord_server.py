"""Tests of the coordination server double, driven through its control API as the C++ tests are."""

import json
import logging
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coord_pushes as P  # noqa: E402
from coord_server import CoordServer, Device, attach_mesh_admin, check_bind_address  # noqa: E402
from double_test_case import DoubleTestCase  # noqa: E402
from tls_ca import make_test_ca  # noqa: E402

KEY_A = "A" * 43 + "="
KEY_B = "B" * 43 + "="
REPORT = '{"type":"report_endpoint","public_endpoint":null}'
HELLO = ('{"type":"hello","client_version":"0.18.0",'
         '"capabilities":["replies_only_inbound","ipv6_overlay"]}')


def devices():
    return [Device("a", "tok-a", KEY_A), Device("b", "tok-b", KEY_B), Device("c", "tok-c")]


class DoubleTest(DoubleTestCase):
    def make_server(self, ssl_files):
        return CoordServer(devices(), ssl_files=ssl_files)

    async def connect(self, token, listen_port=51820, **kw):
        return await self.http.ws_connect(
            f"{self.srv.ws_url}?listen_port={listen_port}", autoping=False,
            headers={"Authorization": f"Bearer {token}"}, **kw)

    async def announce(self, token, device, **kw):
        ws = await self.connect(token, **kw)
        await ws.send_str(REPORT)
        await ws.send_str(HELLO)
        await self.ctl("GET", "wait", params={"device": device, "kind": "hello",
                                              "count": len(self.srv.connections(device))})
        return ws


class AuthTest(DoubleTest):
    async def test_upgrade_answers_by_auth_mode(self):
        cases = [("accept", None), (401, 401), (403, 403), (500, 500), ("503", 503)]
        for mode, status in cases:
            with self.subTest(mode=mode):
                await self.ctl("POST", "auth", json={"device": "a", "mode": mode})
                before = self.srv.seq
                if status is None:
                    ws = await self.connect("tok-a")
                    await ws.close()
                    continue
                with self.assertRaises(aiohttp.WSServerHandshakeError) as raised:
                    await self.connect("tok-a")
                self.assertEqual(raised.exception.status, status)
                rejected = await self.ctl("GET", "wait_event",
                                          params={"device": "a", "event": "rejected",
                                                  "after": before})
                self.assertEqual(rejected["event"]["status"], status)

    async def test_unknown_or_missing_token_is_401(self):
        for headers in ({"Authorization": "Bearer nope"}, {"Authorization": "tok-a"}, {}):
            with self.subTest(headers=headers):
                with self.assertRaises(aiohttp.WSServerHandshakeError) as raised:
                    await self.http.ws_connect(self.srv.ws_url, headers=headers)
                self.assertEqual(raised.exception.status, 401)

    async def test_bad_auth_mode_is_refused(self):
        for mode in ("maybe", 101, 700, None):
            with self.subTest(mode=mode):
                await self.ctl("POST", "auth", expect=400, json={"device": "a", "mode": mode})
        await self.ctl("POST", "auth", expect=404, json={"device": "zz", "mode": "accept"})


class RecordingTest(DoubleTest):
    async def test_first_two_messages_are_kept_exactly(self):
        first = '{"type":"report_endpoint","public_endpoint":"[2001:db8::1]:41641"}'
        second = '{"type":"hello","client_version":"q\\"\\\\\\n\u00e9/","capabilities":[]} '
        ws = await self.connect("tok-a", listen_port=0)
        for text in (first, second, '{"type":"signal"', "not json"):
            await ws.send_str(text)
        await ws.send_bytes(b"\x00\x01")
        await self.ctl("GET", "wait", params={"device": "a", "frame": "binary"})
        got = await self.ctl("GET", "messages", params={"device": "a"})
        (conn,) = got["connections"]
        self.assertEqual(conn["first_two"], [first, second])
        self.assertEqual(conn["listen_port"], "0")
        self.assertEqual(conn["path_qs"], "/ws?listen_port=0")
        self.assertEqual(conn["authorization"], "Bearer tok-a")
        frames = [(f["frame"], f.get("text"), f.get("type")) for f in conn["frames"]]
        self.assertEqual(frames, [("text", first, "report_endpoint"), ("text", second, "hello"),
                                  ("text", '{"type":"signal"', None),
                                  ("text", "not json", None), ("binary", None, None)])
        self.assertEqual(conn["frames"][-1]["data_b64"], "AAE=")
        await ws.close()
        closed = await self.ctl("GET", "wait", params={"device": "a", "frame": "close"})
        self.assertEqual(closed["frame"]["code"], 1000)

    async def test_each_connection_has_its_own_first_two(self):
        for _ in range(2):
            ws = await self.announce("tok-a", "a")
            await ws.send_str('{"type":"resource_health","resource_id":7,"reachable":true}')
            await ws.close()
        await self.ctl("GET", "wait_event", params={"device": "a", "event": "disconnected",
                                                    "count": 2})
        got = await self.ctl("GET", "messages", params={"device": "a"})
        self.assertEqual([c["first_two"] for c in got["connections"]], [[REPORT, HELLO]] * 2)
        self.assertFalse(any(c["open"] for c in got["connections"]))
        one = await self.ctl("GET", "messages",
                             params={"device": "a", "conn": got["connections"][1]["id"]})
        self.assertEqual(len(one["connections"]), 1)

    async def test_wait_times_out_with_408(self):
        await self.ctl("GET", "wait", expect=408,
                       params={"device": "a", "kind": "hello", "timeout": "0.05"})
        await self.ctl("GET", "wait_event", expect=400, params={"device": "a", "event": "x"})
        await self.ctl("GET", "wait", expect=404, params={"device": "zz"})


class PushTest(DoubleTest):
    async def test_push_forms_reach_the_device_verbatim(self):
        ws = await self.announce("tok-a", "a")
        spaced = '{"type":"peer_list" , "peers":[]}  '
        cases = [
            ({"text": spaced}, spaced),
            ({"text": "{broken"}, "{broken"),
            ({"json": {"type": "mystery", "x": [1]}}, '{"type":"mystery","x":[1]}'),
            ({"kind": "revoked"}, '{"type":"revoked"}'),
            ({"kind": "server_info", "args": {"server_version": "0.19.0"}},
             '{"type":"server_info","server_version":"0.19.0","attestation_key_b64":null}'),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                sent = await self.ctl("POST", "push", json={"device": "a", **body})
                self.assertEqual(sent["sent"], [self.srv.connections("a")[0].id])
                msg = await ws.receive(timeout=5)
                self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.TEXT, text))
        await ws.close()

    async def test_every_push_kind_is_built_with_all_its_fields(self):
        peer = P.peer(KEY_B, "b", "100.64.0.2", lan_endpoint="127.0.0.1:5000",
                      port_rules=[P.port_rule("tcp", 22, 22)],
                      advertised_routes=[P.advertised_route("10.1.0.0/16")],
                      resource_routes=[P.resource_route(1, "db", "10.2.0.0/24")],
                      resource_grants=[P.resource_grant(1, "10.2.0.0/24")])
        service = P.hosted_service(1, "w", "w", "http", "10.0.0.1", 80,
                                   ip_rules=[P.ip_rule("allow", "0.0.0.0/0")])
        fields = {
            "peer_list": ({"peers": [peer], "login_expires_at": 1700000000},
                          ["peers", "login_expires_at"]),
            "revoked": ({}, []),
            "signal": ({"from_public_key_b64": KEY_B, "payload": "x"},
                       ["from_public_key_b64", "payload"]),
            "relay_info": ({"url": "wss://127.0.0.1:1/relay"}, ["url", "token_hex", "expires_at"]),
            "server_info": ({"server_version": "0.18.0", "attestation_key_b64": "k"},
                            ["server_version", "attestation_key_b64"]),
            "hosted_services": ({"services": [service],
                                 "gateway_secret": "s", "http_port": 8080, "l4_port": 8443,
                                 "door": P.door("https://127.0.0.1/in", "key")},
                                ["services", "gateway_secret", "http_port", "l4_port",
                                 "listen_address", "door"]),
            "posture_query": ({"process_paths": ["/usr/bin/x"]}, ["process_paths"]),
            "dns_config": ({"records": [P.dns_record("a.mesh", "100.64.0.1")],
                            "nameservers": [P.nameserver(["127.0.0.53"], ["corp"])]},
                           ["records", "nameservers"]),
            "resource_health_checks": ({"checks": [P.check(1, "10.0.0.1", 443), P.check(2, "h")]},
                                       ["checks"]),
            "resource_names": ({"names": [P.resource_name(3, "db.corp")]}, ["names"]),
        }
        self.assertEqual(set(fields), set(P.PUSH_BUILDERS))
        ws = await self.announce("tok-a", "a")
        for kind, (args, keys) in fields.items():
            with self.subTest(kind=kind):
                await self.ctl("POST", "push", json={"device": "a", "kind": kind, "args": args})
                msg = json.loads((await ws.receive(timeout=5)).data)
                self.assertEqual(list(msg), ["type", *keys])
                self.assertEqual(msg["type"], kind)
                for key, value in args.items():
                    self.assertEqual(msg[key], value)
        self.assertEqual(len(peer), 12)
        self.assertEqual(len(fields["hosted_services"][0]["services"][0]), 10)
        await ws.close()

    async def test_on_hello_pushes_follow_every_hello(self):
        pushes = [P.peer_list([P.peer(KEY_B, "b", "100.64.0.2")]), '{"type":"revoked"}']
        await self.ctl("POST", "on_hello", json={"device": "a", "pushes": pushes})
        expected = [P.encode(pushes[0]), pushes[1]]
        for _ in range(2):
            ws = await self.connect("tok-a")
            await ws.send_str(REPORT)
            await ws.send_str(HELLO)
            self.assertEqual([(await ws.receive(timeout=5)).data for _ in expected], expected)
            await ws.close()
        await self.ctl("POST", "on_hello", expect=400, json={"device": "a", "pushes": "x"})

    async def test_push_errors(self):
        await self.ctl("POST", "push", expect=409, json={"device": "a", "text": "{}"})
        await self.ctl("POST", "push", expect=404, json={"device": "zz", "text": "{}"})
        ws = await self.announce("tok-a", "a")
        for body in ({"device": "a"}, {"device": "a", "text": "{}", "json": {}},
                     {"device": "a", "kind": "nope"}, {"device": "a", "kind": "signal"},
                     {"device": "a", "text": 5}):
            with self.subTest(body=body):
                await self.ctl("POST", "push", expect=400, json=body)
        await ws.close()


class SignalTest(DoubleTest):
    async def test_signal_goes_to_the_keyed_device_with_the_senders_key(self):
        a = await self.announce("tok-a", "a")
        b = await self.announce("tok-b", "b")
        # The sender's claim of who it is must not matter.
        await a.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_B,
                                     "payload": "sealed", "from_public_key_b64": KEY_B}))
        msg = await b.receive(timeout=5)
        self.assertEqual(json.loads(msg.data), {"type": "signal", "from_public_key_b64": KEY_A,
                                                "payload": "sealed"})
        await b.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_A,
                                     "payload": "back"}))
        msg = await a.receive(timeout=5)
        self.assertEqual(json.loads(msg.data)["from_public_key_b64"], KEY_B)
        forwarded = await self.ctl("GET", "wait_event",
                                   params={"device": "a", "event": "signal_forwarded"})
        self.assertEqual(forwarded["event"]["to"], KEY_B)
        await a.close()
        await b.close()

    async def test_held_signals_reach_no_one_until_released(self):
        a = await self.announce("tok-a", "a")
        b = await self.announce("tok-b", "b")
        await self.ctl("POST", "hold_signals", json={"device": "a", "hold": True})
        await a.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_B,
                                     "payload": "held"}))
        await self.ctl("GET", "wait_event", params={"device": "a", "event": "signal_held"})
        await self.ctl("POST", "hold_signals", json={"device": "a", "hold": False})
        await a.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_B,
                                     "payload": "free"}))
        msg = await b.receive(timeout=5)
        self.assertEqual(json.loads(msg.data)["payload"], "free")
        await a.close()
        await b.close()

    async def test_undeliverable_signals_are_recorded(self):
        a = await self.announce("tok-a", "a")
        c = await self.announce("tok-c", "c")
        await a.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_B,
                                     "payload": "p"}))
        got = await self.ctl("GET", "wait_event",
                             params={"device": "a", "event": "signal_undeliverable"})
        self.assertEqual(got["event"]["why"], "no open connection with that key")
        await c.send_str(json.dumps({"type": "signal", "to_public_key_b64": KEY_A,
                                     "payload": "p"}))
        got = await self.ctl("GET", "wait_event",
                             params={"device": "c", "event": "signal_undeliverable"})
        self.assertEqual(got["event"]["why"], "sender has no public key")
        await a.close()
        await c.close()


class PingTest(DoubleTest):
    async def marker(self, ws):
        await self.ctl("POST", "push", json={"device": "a", "text": "marker"})

    async def test_never_sends_no_ping(self):
        ws = await self.announce("tok-a", "a")
        await self.marker(ws)
        self.assertEqual((await ws.receive(timeout=5)).data, "marker")
        await ws.close()

    async def test_ping_then_silence_sends_exactly_one_ping(self):
        await self.ctl("POST", "ping", json={"device": "a", "mode": "ping_then_silence"})
        ws = await self.announce("tok-a", "a")
        self.assertEqual((await ws.receive(timeout=5)).type, aiohttp.WSMsgType.PING)
        await ws.pong()
        await self.ctl("GET", "wait", params={"device": "a", "frame": "pong"})
        await self.marker(ws)
        self.assertEqual((await ws.receive(timeout=5)).data, "marker")
        self.assertEqual(len([e for e in self.srv.events("a") if e["event"] == "ping_sent"]), 1)
        await ws.close()

    async def test_periodic_pings_until_switched_off(self):
        await self.ctl("POST", "ping", json={"device": "a", "mode": "periodic",
                                             "interval": 0.02})
        ws = await self.announce("tok-a", "a")
        for _ in range(3):
            self.assertEqual((await ws.receive(timeout=5)).type, aiohttp.WSMsgType.PING)
        conn = self.srv.connections("a")[0].id
        await self.ctl("POST", "ping", json={"device": "a", "mode": "never", "conn": conn})
        await self.marker(ws)
        while (msg := await ws.receive(timeout=5)).type == aiohttp.WSMsgType.PING:
            pass  # pings sent before the switch may still be on their way
        self.assertEqual(msg.data, "marker")
        self.assertEqual(self.srv.devices["a"].ping, "periodic")  # only that connection changed
        await ws.close()

    async def test_client_pings_are_answered_and_recorded(self):
        ws = await self.announce("tok-a", "a")
        await ws.ping(b"hi")
        msg = await ws.receive(timeout=5)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.PONG, b"hi"))
        got = await self.ctl("GET", "wait", params={"device": "a", "frame": "ping"})
        self.assertEqual(got["frame"]["data_b64"], "aGk=")
        await ws.close()

    async def test_bad_ping_settings_are_refused(self):
        for body in ({"device": "a", "mode": "often"},
                     {"device": "a", "mode": "periodic", "interval": 0}):
            with self.subTest(body=body):
                await self.ctl("POST", "ping", expect=400, json=body)


class EndingTest(DoubleTest):
    async def test_clean_close_sends_a_close_frame(self):
        ws = await self.announce("tok-a", "a")
        got = await self.ctl("POST", "close", json={"device": "a", "code": 4000})
        self.assertEqual(len(got["closed"]), 1)
        msg = await ws.receive(timeout=5)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.CLOSE, 4000))
        event = await self.ctl("GET", "wait_event",
                               params={"device": "a", "event": "disconnected"})
        self.assertEqual(event["event"]["why"], "closed by server (4000)")

    async def test_reset_ends_the_stream_without_a_close_frame(self):
        for how in ("rst", "fin"):
            with self.subTest(how=how):
                ws = await self.announce("tok-a", "a")
                got = await self.ctl("POST", "reset", json={"device": "a", "how": how})
                self.assertEqual(len(got["reset"]), 1)
                msg = await ws.receive(timeout=5)
                self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR))
                if how == "rst":
                    self.assertIsInstance(ws.exception(), ConnectionResetError)
                await ws.close()
        events = await self.ctl("GET", "events", params={"device": "a"})
        whys = [e["why"] for e in events["events"] if e["event"] == "disconnected"]
        self.assertEqual(whys, ["reset by server (rst)", "reset by server (fin)"])

    async def test_restart_on_the_same_port(self):
        a = await self.announce("tok-a", "a")
        b = await self.announce("tok-b", "b")
        port = self.srv.ws_port
        await self.ctl("POST", "stop")
        for ws in (a, b):
            self.assertEqual((await ws.receive(timeout=5)).type, aiohttp.WSMsgType.CLOSED)
        self.assertFalse((await self.ctl("GET", "state"))["running"])
        with self.assertRaises(aiohttp.ClientConnectorError):
            await self.connect("tok-a")
        await self.ctl("POST", "start")
        self.assertEqual(self.srv.ws_port, port)
        a = await self.announce("tok-a", "a")
        await self.ctl("POST", "restart", json={"down_seconds": 0.01})
        self.assertEqual((await a.receive(timeout=5)).type, aiohttp.WSMsgType.CLOSED)
        a = await self.announce("tok-a", "a")
        state = await self.ctl("GET", "state")
        self.assertEqual((state["running"], state["ws_port"]), (True, port))
        self.assertEqual([d["open"] for d in state["devices"]],
                         [[self.srv.connections("a")[-1].id], [], []])
        self.assertEqual(len(self.srv.connections("a")), 3)  # records outlive restarts
        await a.close()

    async def test_devices_added_at_run_time(self):
        await self.ctl("POST", "device", json={"name": "d", "token": "tok-d",
                                               "public_key_b64": KEY_A, "auth": 403})
        with self.assertRaises(aiohttp.WSServerHandshakeError) as raised:
            await self.connect("tok-d")
        self.assertEqual(raised.exception.status, 403)
        await self.ctl("POST", "device", expect=400, json={"name": "e"})


class MeshAdminTest(DoubleTest):
    """The admin console of a demo mesh, served on the coordination double's own listener."""

    def make_server(self, ssl_files):
        srv = CoordServer(setup_keys=["sk-mesh"])
        attach_mesh_admin(srv, "admin", "pw-mesh")
        return srv

    async def call(self, method, path, expect=200, token=None, **kw):
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        async with self.http.request(method, self.srv.server_url + path, headers=headers,
                                     **kw) as r:
            body = await r.text()
            self.assertEqual(r.status, expect, body)
            return json.loads(body) if body else None

    async def join(self, name, key):
        """Enrols and announces a device: its connection, past the pushes that answer it."""
        reply = await self.call("POST", "/enroll", json={
            "setup_key": "sk-mesh", "public_key_b64": key, "device_name": name})
        ws = await self.http.ws_connect(f"{self.srv.ws_url}?listen_port=51820",
                                        headers={"Authorization": f"Bearer {reply['device_token']}"})
        await ws.send_str(HELLO)
        # After the peer list, the mesh's DNS records: none yet.
        self.assertEqual((await self.next_push(ws, "dns_config"))["records"], [])
        return ws, reply

    async def next_push(self, ws, kind):
        while True:
            push = json.loads((await ws.receive(timeout=5)).data)
            if push["type"] == kind:
                return push

    async def test_sign_in_devices_routes_and_records(self):
        for wrong in ({"username": "admin", "password": "secret-pw"},
                      {"username": "reader", "password": "secret-pw"}):
            await self.call("POST", "/login", expect=401, json=wrong)
        await self.call("GET", "/admin/devices", expect=401, token="tok-admin")
        self.assertEqual(await self.call("GET", "/oidc/info"),
                         {"enabled": False, "name": "Example ID"})
        token = (await self.call("POST", "/login",
                                 json={"username": "admin", "password": "pw-mesh"}))["token"]

        a, joined_a = await self.join("laptop", KEY_A)
        b, _ = await self.join("phone", KEY_B)
        devices = await self.call("GET", "/admin/devices", token=token)
        self.assertEqual([(d["id"], d["tunnel_ip"], d["public_key_b64"]) for d in devices],
                         [("laptop", joined_a["tunnel_ip"], KEY_A),
                          ("phone", "10.77.0.2", KEY_B)])
        self.assertEqual(await self.call("GET", "/admin/groups", token=token),
                         [{"group_name": "default", "device_count": 2}])
        # Nothing of the double's sample mesh: no route of a device the mesh lacks.
        self.assertEqual(await self.call("GET", "/admin/routes", token=token), [])

        created_from = int(time.time())
        await self.call("POST", "/admin/routes", expect=201, token=token, json={
            "device_id": "laptop", "cidr": "10.5.0.0/24", "is_exit_node": False})
        peers = {p["device_name"]: p for p in (await self.next_push(b, "peer_list"))["peers"]}
        self.assertEqual(peers["laptop"]["advertised_routes"],
                         [{"cidr": "10.5.0.0/24", "is_exit_node": False}])
        self.assertEqual(peers["phone"]["advertised_routes"], [])
        route = (await self.call("GET", "/admin/routes", token=token))[0]
        self.assertEqual(route["device_name"], "laptop")

        await self.call("POST", "/admin/dns/records", expect=201, token=token,
                        json={"name": "db.corp", "address": "10.5.0.7"})
        for ws in (a, b):
            self.assertEqual((await self.next_push(ws, "dns_config"))["records"],
                             [{"name": "db.corp", "address": "10.5.0.7"}])
        # What the administrator made is dated by the real clock, not the samples' fixed one.
        record = (await self.call("GET", "/admin/dns/records", token=token))[0]
        for made in (route, record):
            self.assertTrue(created_from <= made["created_at"] <= time.time(), made)
        await a.close()
        await b.close()


class TlsTest(DoubleTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = make_test_ca(cls.tmp.name)
        cls.ssl_files = (cls.ca.cert, cls.ca.key)
        with open(make_test_ca(os.path.join(cls.tmp.name, "other")).ca_cert,
                  encoding="ascii") as f:
            cls.other_ca = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    async def test_trusting_the_test_ca_connects(self):
        self.assertTrue(self.srv.server_url.startswith("https://127.0.0.1:"))
        trust = ssl.create_default_context(cafile=self.ca.ca_cert)
        ws = await self.announce("tok-a", "a", ssl=trust)
        got = await self.ctl("GET", "messages", params={"device": "a"})
        self.assertEqual(got["connections"][0]["first_two"], [REPORT, HELLO])
        await ws.close()

    async def test_without_the_test_ca_the_certificate_is_refused(self):
        trust = ssl.create_default_context(cadata=self.other_ca)
        # The server side logs the handshake that the client broke off; that is expected here.
        quiet = logging.getLogger("asyncio")
        self.addCleanup(quiet.setLevel, quiet.level)
        quiet.setLevel(logging.CRITICAL)
        with self.assertRaises(aiohttp.ClientConnectorCertificateError):
            await self.connect("tok-a", ssl=trust)


class CommandLineTest(unittest.TestCase):
    def test_ready_line_tls_and_shutdown(self):
        with tempfile.TemporaryDirectory() as d:
            devices_file = os.path.join(d, "devices.json")
            with open(devices_file, "w", encoding="utf-8") as f:
                json.dump({"a": {"token": "tok-a", "public_key_b64": KEY_A, "auth": 500}}, f)
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coord_server.py")
            proc = subprocess.Popen([sys.executable, script, "--devices", devices_file,
                                     "--make-tls", os.path.join(d, "tls"),
                                     "--tls-name", "coord.test"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            try:
                ready = json.loads(proc.stdout.readline())
                self.assertEqual(ready["scheme"], "wss")
                self.assertEqual(ready["server_url"], f"https://127.0.0.1:{ready['ws_port']}")
                self.assertTrue(os.path.isabs(ready["ca_file"]))
                self.assertTrue(os.path.exists(ready["ca_file"]))
                # SSL_CERT_FILE is how the C++ client is pointed at the test CA.
                env = {**os.environ, "SSL_CERT_FILE": ready["ca_file"]}
                status = subprocess.run(
                    [sys.executable, "-c", _PROBE, f"wss://localhost:{ready['ws_port']}/ws"],
                    env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(status.stdout.strip(), "500", status.stderr)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=10), 0)
                proc.stdout.close()

    def test_exits_when_its_stdin_closes(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coord_server.py")
        proc = subprocess.Popen([sys.executable, script, "--exit-on-stdin-eof"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        with proc:
            ready = json.loads(proc.stdout.readline())
            self.assertEqual((ready["scheme"], ready["ca_file"]), ("ws", None))
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)

    def test_only_loopback_addresses(self):
        for host in ("127.0.0.1", "::1", "127.9.9.9", "localhost"):
            check_bind_address(host)
        for host in ("0.0.0.0", "::", "example.org"):
            with self.subTest(host=host), self.assertRaises(ValueError):
                check_bind_address(host)


# Connects with the default trust store (which honours SSL_CERT_FILE) and prints the status.
_PROBE = """
import asyncio, sys, aiohttp
async def main():
    async with aiohttp.ClientSession() as s:
        try:
            await s.ws_connect(sys.argv[1], headers={"Authorization": "Bearer tok-a"})
            print("upgraded")
        except aiohttp.WSServerHandshakeError as e:
            print(e.status)
asyncio.run(main())
"""


if __name__ == "__main__":
    unittest.main()
