"""Tests of the relay double, driven through its control API as the C++ tests are."""

import base64
import hashlib
import os
import ssl
import struct
import sys
import tempfile
import time
import unittest

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_server import (Device, RelayServer, data_frame, hello_frame,  # noqa: E402
                          relay_id_of_key)
from double_test_case import DoubleTestCase  # noqa: E402
from tls_ca import make_test_ca  # noqa: E402

KEY_A = base64.b64encode(bytes(range(32))).decode()
ID_A = hashlib.sha256(bytes(range(32))).digest()
ID_B = bytes([0xbb]) * 32
TOKEN_A = bytes([0xa1]) * 32
TOKEN_B = bytes([0xb2]) * 32
FAR = 4_000_000_000


def devices():
    return [Device.from_json({"name": "a", "token": TOKEN_A.hex(), "public_key_b64": KEY_A}),
            Device.from_json({"name": "b", "token": TOKEN_B.hex(), "relay_id": ID_B.hex()})]


class RelayTest(DoubleTestCase):
    def make_server(self, ssl_files):
        return RelayServer(devices(), ssl_files=ssl_files)

    async def hello(self, relay_id, token, expires_at=FAR, **kw):
        ws = await self.http.ws_connect(self.srv.url, **kw)
        await ws.send_bytes(hello_frame(relay_id, expires_at, token))
        return ws

    async def accepted(self, relay_id, token):
        ws = await self.hello(relay_id, token)
        msg = await ws.receive(timeout=5)
        self.assertEqual(msg.data, b"\x02")
        return ws


class HelloTest(RelayTest):
    async def test_hello_is_checked(self):
        now = int(time.time())
        await self.ctl("POST", "clock", json={"now": 1000})
        cases = [
            ("accepted", ID_A, TOKEN_A, FAR, b"\x02"),
            ("expiry now is not past", ID_A, TOKEN_A, 1000, b"\x02"),
            ("expired", ID_A, TOKEN_A, 999, b"\x04grant expired"),
            ("token of another device", ID_A, TOKEN_B, FAR, b"\x04invalid token"),
            ("unknown relay id", bytes(32), TOKEN_A, FAR, b"\x04unknown device"),
        ]
        for name, relay_id, token, expires_at, answer in cases:
            with self.subTest(name):
                ws = await self.hello(relay_id, token, expires_at)
                msg = await ws.receive(timeout=5)
                self.assertEqual(msg.type, aiohttp.WSMsgType.BINARY)
                self.assertEqual(msg.data, answer)
                await ws.close()
        await self.ctl("POST", "clock", json={"now": None})
        self.assertGreaterEqual((await self.ctl("GET", "state"))["now"], now)

    async def test_malformed_hellos_are_rejected(self):
        good = hello_frame(ID_A, FAR, TOKEN_A)
        for frame in (good[:-1], good + b"\x00", b"\x03" + good[1:], b""):
            with self.subTest(frame=frame[:2]):
                ws = await self.http.ws_connect(self.srv.url)
                await ws.send_bytes(frame)
                msg = await ws.receive(timeout=5)
                self.assertEqual(msg.data, b"\x04malformed hello")
                await ws.close()

    async def test_hello_overrides(self):
        cases = [
            ({"mode": "reply", "hex": "04ff"}, aiohttp.WSMsgType.BINARY, b"\x04\xff"),
            ({"mode": "reply", "hex": "03" + "00" * 32}, aiohttp.WSMsgType.BINARY,
             b"\x03" + bytes(32)),
            ({"mode": "text", "text": "hi"}, aiohttp.WSMsgType.TEXT, "hi"),
            ({"mode": "close"}, aiohttp.WSMsgType.CLOSE, None),
        ]
        for override, kind, data in cases:
            with self.subTest(override=override["mode"]):
                await self.ctl("POST", "on_hello", json={"device": "a", **override})
                ws = await self.hello(ID_A, TOKEN_A)
                msg = await ws.receive(timeout=5)
                self.assertEqual(msg.type, kind)
                if data is not None:
                    self.assertEqual(msg.data, data)
                await ws.close()
        await self.ctl("POST", "on_hello", json={"device": "a", "mode": "silent"})
        ws = await self.hello(ID_A, TOKEN_A)
        await self.ctl("GET", "wait_event", params={"device": "a", "event": "hello", "count": 5})
        with self.assertRaises(TimeoutError):
            await ws.receive(timeout=0.3)
        await ws.close()
        await self.ctl("POST", "on_hello", expect=400, json={"device": "a", "mode": "maybe"})


class ForwardingTest(RelayTest):
    async def test_data_goes_to_the_named_device_with_the_senders_id(self):
        a = await self.accepted(ID_A, TOKEN_A)
        b = await self.accepted(ID_B, TOKEN_B)
        for datagram in (b"", b"x" * 1400):
            with self.subTest(size=len(datagram)):
                await a.send_bytes(data_frame(ID_B, datagram))
                msg = await b.receive(timeout=5)
                self.assertEqual(msg.data, data_frame(ID_A, datagram))
        got = await self.ctl("GET", "wait", params={"device": "a", "type": 3, "count": 2})
        self.assertEqual(got["frame"]["hex"], data_frame(ID_B, b"x" * 1400).hex())
        event = await self.ctl("GET", "wait_event", params={"device": "a", "event": "forwarded"})
        self.assertEqual(event["event"]["to"], "b")
        await a.close()
        await b.close()

    async def test_undeliverable_and_unaccepted_data_is_dropped(self):
        a = await self.accepted(ID_A, TOKEN_A)
        await a.send_bytes(data_frame(ID_B, b"nobody home"))
        event = await self.ctl("GET", "wait_event",
                               params={"device": "a", "event": "undeliverable"})
        self.assertEqual(event["event"]["to_relay_id"], ID_B.hex())
        # b's rejected connection receives nothing and forwards nothing.
        b = await self.hello(ID_B, TOKEN_A)
        self.assertEqual((await b.receive(timeout=5)).data, b"\x04invalid token")
        await b.send_bytes(data_frame(ID_A, b"sneaky"))
        await self.ctl("GET", "wait", params={"device": "b", "type": 3})
        await a.send_bytes(data_frame(ID_B, b"still nobody"))
        await self.ctl("GET", "wait_event", params={"device": "a", "event": "undeliverable",
                                                     "count": 2})
        with self.assertRaises(TimeoutError):
            await a.receive(timeout=0.3)
        await a.close()
        await b.close()

    async def test_control_sends_and_closes(self):
        a = await self.accepted(ID_A, TOKEN_A)
        sent = await self.ctl("POST", "send", json={"device": "a", "hex": "0302"})
        self.assertEqual(len(sent["sent"]), 1)
        self.assertEqual((await a.receive(timeout=5)).data, b"\x03\x02")
        await self.ctl("POST", "send", expect=409, json={"device": "b", "hex": "02"})
        await self.ctl("POST", "close", json={"device": "a"})
        msg = await a.receive(timeout=5)
        self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE)
        self.assertEqual(msg.data, 1000)
        await self.ctl("GET", "wait_event", params={"device": "a", "event": "disconnected"})
        a2 = await self.accepted(ID_A, TOKEN_A)
        await self.ctl("POST", "reset", json={"device": "a"})
        msg = await a2.receive(timeout=5)
        self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR))
        conns = (await self.ctl("GET", "messages", params={"device": "a"}))["connections"]
        self.assertEqual([(c["accepted"], c["end"]) for c in conns],
                         [(True, "closed by server (1000)"), (True, "reset by server")])
        self.assertNotIn("Authorization", conns[0]["headers"])
        await a.close()

    async def test_devices_are_checked(self):
        self.assertEqual(relay_id_of_key(KEY_A), ID_A)
        for body in ({"name": "c", "token": "00"}, {"name": "c", "token": "00" * 32},
                     {"name": "c", "token": "00" * 32, "public_key_b64": "AAAA"}):
            with self.subTest(body=body):
                await self.ctl("POST", "device", expect=400, json=body)
        await self.ctl("POST", "device", json={"name": "c", "token": "11" * 32,
                                               "relay_id": "cc" * 32})
        ws = await self.accepted(bytes([0xcc]) * 32, bytes([0x11]) * 32)
        await ws.close()


class TlsTest(RelayTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = make_test_ca(cls.tmp.name)
        cls.ssl_files = (cls.ca.cert, cls.ca.key)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    async def test_wss_with_the_test_ca(self):
        self.assertTrue(self.srv.url.startswith("wss://"))
        context = ssl.create_default_context(cafile=self.ca.ca_cert)
        ws = await self.hello(ID_A, TOKEN_A, ssl=context)
        self.assertEqual((await ws.receive(timeout=5)).data, b"\x02")
        await ws.close()


class FrameTest(unittest.TestCase):
    def test_hello_layout(self):
        frame = hello_frame(ID_A, 0x0102030405060708, TOKEN_A)
        self.assertEqual(len(frame), 73)
        self.assertEqual(frame[0], 1)
        self.assertEqual(struct.unpack(">Q", frame[33:41])[0], 0x0102030405060708)


if __name__ == "__main__":
    unittest.main()
