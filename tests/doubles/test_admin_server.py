"""Tests of the admin API double itself: what it records, its scripts and its sign-ins."""

import asyncio
import base64
import hashlib
import os
import sys
import unittest

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_server import AdminServer  # noqa: E402

AUTH = {"Authorization": "Bearer tok-admin"}


class AdminServerTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.server = AdminServer()
        await self.server.start()
        self.http = aiohttp.ClientSession()
        self.control = f"http://127.0.0.1:{self.server.control_port}/control"

    async def asyncTearDown(self):
        await self.http.close()
        await self.server.close()

    async def test_records_the_raw_target_and_counts_connections(self):
        url = self.server.server_url
        async with self.http.get(url + "/admin/users/a%2Fb/groups?x=%20", headers=AUTH) as r:
            self.assertEqual(r.status, 200)
        async with self.http.post(url + "/admin/users", json={"username": "c", "role": "user"},
                                  headers=AUTH) as r:
            self.assertEqual(r.status, 201)
        async with self.http.get(self.control + "/requests") as r:
            reqs = (await r.json())["requests"]
        self.assertEqual([q["target"] for q in reqs],
                         ["/admin/users/a%2Fb/groups?x=%20", "/admin/users"])
        self.assertEqual(reqs[1]["body"], '{"username": "c", "role": "user"}')
        self.assertEqual({q["conn"] for q in reqs}, {1})
        self.assertIn(["Authorization", "Bearer tok-admin"], reqs[0]["headers"])

    async def test_scripts_come_first_and_in_order(self):
        await self.http.post(self.control + "/script", json={
            "method": "GET", "path": "/admin/users",
            "responses": [{"status": 503, "body": "busy"}, {"json": []}]})
        statuses = []
        for _ in range(3):
            async with self.http.get(self.server.server_url + "/admin/users", headers=AUTH) as r:
                statuses.append((r.status, await r.text()))
        self.assertEqual(statuses[:2], [(503, "busy"), (200, "[]")])
        self.assertEqual(statuses[2][0], 200)
        self.assertIn("alice", statuses[2][1])

    async def test_every_list_endpoint_answers_a_list(self):
        for path in ("/admin/users", "/admin/devices", "/admin/groups", "/admin/networks",
                     "/admin/resources", "/admin/resource-routing-peers", "/admin/routes",
                     "/admin/dns/records", "/admin/dns/nameservers", "/admin/api-tokens",
                     "/admin/audit-log", "/admin/user-groups", "/admin/ldap-group-map",
                     "/admin/ldap-user-group-map", "/admin/access-policies",
                     "/admin/posture-checks", "/admin/workload-services", "/admin/services",
                     "/admin/services/1/ip-rules", "/admin/reverse-proxy-hosts"):
            async with self.http.get(self.server.server_url + path, headers=AUTH) as r:
                self.assertEqual(r.status, 200, path)
                self.assertIsInstance(await r.json(), list, path)

    async def _json(self, method, path, body=None):
        async with self.http.request(method, self.server.server_url + path, json=body,
                                     headers=AUTH) as r:
            return r.status, (await r.json() if r.content_type == "application/json" else None)

    async def test_created_items_are_listed_edited_and_deleted(self):
        policy = {"name": "ssh", "description": None, "enabled": True, "direction": "one",
                  "protocol": "tcp", "ports": [{"start": 22, "end": 22}], "sources": ["eng"],
                  "destination_groups": ["web"], "destination_resource_ids": [1, 99],
                  "posture_check_ids": [1]}
        status, saved = await self._json("POST", "/admin/access-policies", policy)
        self.assertEqual(status, 201)
        pid = saved["id"]
        status, route = await self._json("POST", "/admin/routes", {
            "device_id": "d1", "cidr": "10.20.0.0/16", "is_exit_node": False})
        self.assertEqual(status, 201)
        status, record = await self._json("POST", "/admin/dns/records", {
            "name": "nas.home.lan", "address": "192.168.0.10", "description": None})
        self.assertEqual(status, 201)
        status, _ = await self._json("POST", "/admin/dns/nameservers", {
            "name": "Office", "description": None, "servers": ["10.0.0.53"],
            "match_domains": ["corp.internal"], "groups": [], "enabled": True})
        self.assertEqual(status, 201)

        _, policies = await self._json("GET", "/admin/access-policies")
        self.assertEqual([p["name"] for p in policies], ["Default", "ssh"])
        listed = policies[1]
        self.assertEqual((listed["id"], listed["direction"], listed["ports"]),
                         (pid, "one", [{"start": 22, "end": 22}]))
        self.assertEqual([r["name"] for r in listed["destination_resources"]], ["db"])
        self.assertEqual(listed["posture_checks"], [{"id": 1, "name": "current client"}])
        _, routes = await self._json("GET", "/admin/routes")
        self.assertEqual([(r["cidr"], r["device_name"]) for r in routes],
                         [("0.0.0.0/0", "laptop"), ("10.20.0.0/16", "laptop")])
        _, records = await self._json("GET", "/admin/dns/records")
        self.assertEqual([r["name"] for r in records], ["db.corp", "nas.home.lan"])
        _, servers = await self._json("GET", "/admin/dns/nameservers")
        self.assertEqual([n["name"] for n in servers], ["corp", "Office"])

        self.assertEqual((await self._json("PATCH", f"/admin/access-policies/{pid}",
                                           {"enabled": False}))[0], 204)
        self.assertEqual(await self._json("PUT", f"/admin/access-policies/{pid}",
                                          {**policy, "name": "ssh2"}), (200, {"id": pid}))
        self.assertEqual((await self._json("PATCH", f"/admin/routes/{route['id']}", {
            "device_id": "d1", "cidr": "10.30.0.0/16", "is_exit_node": False,
            "description": "lab"}))[0], 204)
        self.assertEqual((await self._json("DELETE", f"/admin/dns/records/{record['id']}"))[0],
                         204)
        _, policies = await self._json("GET", "/admin/access-policies")
        self.assertEqual((policies[1]["name"], policies[1]["enabled"]), ("ssh2", True))
        _, routes = await self._json("GET", "/admin/routes")
        self.assertEqual((routes[1]["cidr"], routes[1]["description"]), ("10.30.0.0/16", "lab"))
        _, records = await self._json("GET", "/admin/dns/records")
        self.assertEqual([r["name"] for r in records], ["db.corp"])

        # An incomplete create and an id it does not hold get the canned replies.
        self.assertEqual(await self._json("POST", "/admin/routes", {"cidr": "10.0.0.0/8"}),
                         (201, {"id": 2}))
        self.assertEqual((await self._json("DELETE", "/admin/routes/12345"))[0], 204)
        _, routes = await self._json("GET", "/admin/routes")
        self.assertEqual(len(routes), 2)
        await self.http.post(self.control + "/clear")
        _, routes = await self._json("GET", "/admin/routes")
        self.assertEqual([r["cidr"] for r in routes], ["0.0.0.0/0"])

    async def test_unknown_tokens_and_paths(self):
        async with self.http.get(self.server.server_url + "/admin/users") as r:
            self.assertEqual(r.status, 401)
        async with self.http.get(self.server.server_url + "/admin/nothing", headers=AUTH) as r:
            self.assertEqual(r.status, 404)

    async def test_reset_ends_the_connection_without_a_reply(self):
        await self.http.post(self.control + "/script", json={"responses": [{"reset": "before"}]})
        with self.assertRaises(aiohttp.ClientError):
            async with self.http.get(self.server.server_url + "/admin/users", headers=AUTH) as r:
                await r.read()

    async def test_sign_in_with_second_factor_and_single_sign_on(self):
        url = self.server.server_url
        async with self.http.post(url + "/login", json={"username": "mfa-admin",
                                                        "password": "secret-pw"}) as r:
            self.assertEqual((r.status, await r.json()), (401, {"error": "mfa_required"}))
        verifier = "v" * 43
        challenge = base64.urlsafe_b64encode(
            hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        async with self.http.get(url + "/oidc/start", allow_redirects=False, params={
                "purpose": "app", "port": "9", "code_challenge": challenge,
                "app_state": "st"}) as r:
            self.assertEqual(r.status, 302)
            location = r.headers["Location"]
        self.assertTrue(location.startswith("http://127.0.0.1:9/callback?state=st&code="))
        code = location.split("code=")[1]
        async with self.http.post(url + "/oidc/exchange",
                                  json={"code": code, "code_verifier": "wrong"}) as r:
            self.assertEqual(r.status, 401)
        async with self.http.get(url + "/oidc/start", allow_redirects=False, params={
                "purpose": "app", "port": "9", "code_challenge": challenge,
                "app_state": "st"}) as r:
            code = r.headers["Location"].split("code=")[1]
        async with self.http.post(url + "/oidc/exchange",
                                  json={"code": code, "code_verifier": verifier}) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual((await r.json())["username"], "alice")


class KeptTopologyTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.server = AdminServer()
        await self.server.start()
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        await self.server.close()

    async def call(self, method, path, body=None, expect=None):
        async with self.http.request(method, self.server.server_url + path, json=body,
                                     headers=AUTH) as r:
            if expect is not None:
                self.assertEqual(r.status, expect, path)
            return await r.json() if r.content_length else None

    async def test_what_is_created_is_listed_with_its_names_joined(self):
        network = await self.call("POST", "/admin/networks", {"name": "lab"}, 201)
        resource = await self.call("POST", "/admin/resources", {
            "network_id": network["id"], "name": "nas", "address": "nas.lab",
            "health_check": {"address": None, "port": None}}, 201)
        await self.call("POST", "/admin/resource-routing-peers",
                        {"resource_id": resource["id"], "device_id": "d1"}, 201)
        await self.call("POST", "/admin/resource-routing-peers",
                        {"resource_id": resource["id"], "device_id": "d1"}, 201)
        await self.call("POST", "/admin/services", {
            "name": "NAS", "slug": "nas", "mode": "http", "resource_id": resource["id"],
            "target_port": 80, "enabled": True}, 201)
        await self.call("POST", "/admin/reverse-proxy-hosts", {
            "device_id": "d1", "public_address": "198.51.100.2", "http_port": 80,
            "l4_port": 443}, 201)

        networks = await self.call("GET", "/admin/networks")
        self.assertEqual([n["name"] for n in networks], ["office", "lab"])
        resources = await self.call("GET", "/admin/resources")
        self.assertEqual((resources[-1]["network_name"], resources[-1]["is_domain"]),
                         ("lab", True))
        peers = await self.call("GET", "/admin/resource-routing-peers")
        self.assertEqual([(p["device_name"], p["is_active"]) for p in peers[-2:]],
                         [("laptop", True), ("laptop", False)])
        services = await self.call("GET", "/admin/services")
        self.assertEqual((services[-1]["resource_name"], services[-1]["auth_mode"]),
                         ("nas", "none"))
        hosts = await self.call("GET", "/admin/reverse-proxy-hosts")
        self.assertEqual(hosts[-1]["device_name"], "laptop")

        service = services[-1]["id"]
        await self.call("POST", f"/admin/services/{service}/host", {"host_device_id": "d1"}, 204)
        self.assertEqual((await self.call("GET", "/admin/services"))[-1]["host_device_name"],
                         "laptop")
        await self.call("POST", f"/admin/services/{service}/host", {}, 204)
        self.assertIsNone((await self.call("GET", "/admin/services"))[-1]["host_device_id"])

        await self.call("DELETE", f"/admin/networks/{network['id']}", expect=204)
        self.assertEqual([n["name"] for n in await self.call("GET", "/admin/networks")],
                         ["office"])

if __name__ == "__main__":
    unittest.main()
