"""Test double of the coordination server's admin API, its admin sign-in and single sign-on.

Run it:
    /usr/bin/python3 tests/doubles/admin_server.py [--host 127.0.0.1] [--port 0]
        [--control-host 127.0.0.1] [--control-port 0] [--cert server.pem --key server.key]
        [--exit-on-stdin-eof]
When both listeners are up it prints one JSON line on stdout and flushes it:
    {"host": "127.0.0.1", "port": 40001, "control_port": 40002,
     "server_url": "http://127.0.0.1:40001"}
With --cert and --key the admin listener speaks TLS with that certificate (the control API
stays plain HTTP) and `server_url` begins "https://".
SIGTERM or SIGINT stop it; with --exit-on-stdin-eof it also stops when its stdin closes.

The admin listener answers every endpoint of the admin API (accounts and identity, mesh
topology, access control and services) with canned, well-formed replies (see ROUTES), "/login" and "/logout", and the single sign-on: "/oidc/info", "/oidc/start"
(redirects the browser to the client's loopback callback with a code) and "/oidc/exchange"
(checks the code's PKCE verifier). Access policies, routes, DNS records and DNS nameservers,
networks, resources, resource routing peers, reverse-proxy hosts and published services (with
their host assignment) are kept (see STORED): what a client creates with every key of the
request, edits or deletes shows in the next listing, so a run through the window can create an
item and find it listed;
a create that lacks a key and a change to an id the double does not hold get the canned reply,
as every other endpoint does. Bearer tokens: "tok-admin" and every token it issued;
anything else on "/admin/..." gets 401. Accounts for "/login": "admin"/"secret-pw" without a
second factor, "mfa-admin"/"secret-pw" with the code "123456" (no code: 401 with
{"error":"mfa_required"}). Unknown paths get 404 "not found".

In a demo mesh the coordination double serves this API on its own listener (coord_server.py
--admin-user): then the accounts are that one administrator, whose password the demo made,
there is no fixed token, the devices (and the device names of routes, routing peers and hosts)
are the mesh's own, as the coordination double holds them, and the kept lists start empty but
for the default access policy, as the canned entries name devices the mesh does not have.
Routes and DNS records reach the mesh (coord_http_api.py). What an administrator creates there
is dated by the real clock.

Every request is recorded before it is answered: {"seq", "conn", "method", "target" (the
request target exactly as received, query included), "headers": [[name, value], ...] (as
received, in order), "body" (UTF-8 text, bad bytes replaced)}. "conn" numbers the TCP
connections in the order they sent their first request, so a client that reuses one
connection shows one number.

Fault scripts replace the canned reply of the next matching requests, in order. A scripted
reply is {"status"?: 200, "body"?: text, "json"?: any JSON value (sent compact),
"content_type"?: text, "headers"?: {name: value}, "delay"?: seconds before answering,
"reset"?: "before" (TCP reset instead of a reply) | "body" (the head and part of the body,
then a TCP reset), "close"?: "after" (the whole reply, which does not say the connection
closes, then the connection closed at once, as a server that drops idle keep-alive
connections does; counted in "closed" of /control/state)}.

Control API (HTTP, JSON in and out, on the control port):
  GET  /control/state                  -> {"requests": count, "connections": count,
                                           "closed": count of "close": "after" closes done}
  GET  /control/requests?after=SEQ     -> {"requests": [...]} with seq > SEQ
  POST /control/script {"method"?, "path"?, "responses": [...]}  scripted replies for requests
       with that method and path (path without the query; both absent: any request; a
       request takes from its own queue first)                    -> {"ok": true}
  POST /control/clear                  forgets recorded requests and scripts and puts the kept
       lists back as they started                              -> {"ok": true}
  POST /control/oidc {"error"?: text, "enabled"?: bool, "name"?: text|null}  how the sign-in
       start answers (with an "error" the callback carries error=TEXT instead of a code) and
       what "/oidc/info" says                                  -> {"ok": true}
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import ipaddress
import itertools
import json
import logging
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import urllib.parse

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coord_server import _json_endpoint, serve_until_stopped  # noqa: E402
from recorder import ControlError  # noqa: E402

ADMIN_TOKEN = "tok-admin"
ACCOUNTS = {
    "admin": {"password": "secret-pw", "mfa": None, "role": "admin"},
    "mfa-admin": {"password": "secret-pw", "mfa": "123456", "role": "admin"},
    "reader": {"password": "secret-pw", "mfa": None, "role": "user"},
}
NOW = 1_700_000_000


def check_bind_address(host: str) -> None:
    """Loopback only: the double is never reachable from elsewhere."""
    if host == "localhost":
        return
    if not ipaddress.ip_address(host).is_loopback:
        raise SystemExit(f"refusing to listen on {host}: loopback addresses only")


def _user(uid, name, role="admin", **extra):
    return {"id": uid, "username": name, "role": role, "created_at": NOW, **extra}


def _token_entry(tid, name):
    return {"id": tid, "name": name, "prefix": f"tw_{tid:04d}", "created_at": NOW,
            "expires_at": NOW + 86400 * 30, "last_used_at": None}


def _created_token(body):
    return {"id": 77, "token": "tw_0077_full_secret_text", "prefix": "tw_0077",
            "expires_at": NOW + 86400 * int(body.get("expires_in_days", 30))}


def _no_content(_m, _b):
    return 204, None


# (method, path regex over the raw path) -> handler(match, body) -> (status, JSON value or None)
ROUTES = [
    ("GET", r"/admin/users", lambda m, b: (200, [
        _user("u1", "alice", last_login_at=NOW - 60, mfa_enabled=True, groups=["ops"]),
        _user("u2", "bob", "user"),
    ])),
    ("POST", r"/admin/users", lambda m, b: (201, _user("u3", b.get("username"), b.get("role")))),
    ("PATCH", r"/admin/users/[^/]+", _no_content),
    ("DELETE", r"/admin/users/[^/]+", _no_content),
    ("POST", r"/admin/users/[^/]+/revoke-devices", lambda m, b: (200, {"revoked": 2})),
    ("POST", r"/admin/users/[^/]+/reset-mfa", _no_content),
    ("GET", r"/admin/users/[^/]+/groups", lambda m, b: (200, [
        {"group_name": "ops", "source": "manual"}, {"group_name": "eng", "source": "ldap"}])),
    ("POST", r"/admin/users/[^/]+/groups", _no_content),
    ("DELETE", r"/admin/users/[^/]+/groups/[^/]+", _no_content),
    ("GET", r"/admin/user-groups", lambda m, b: (200, [
        {"group_name": "ops", "user_count": 3}, {"group_name": "eng", "user_count": 5}])),
    ("POST", r"/admin/setup-keys", lambda m, b: (200, {
        "key": "tsk-0123456789", "group_name": b.get("group_name"),
        "principal_type": b.get("principal_type"), "max_uses": b.get("max_uses"),
        "expires_at": NOW + b["ttl_secs"] if "ttl_secs" in b else None})),
    ("GET", r"/admin/ldap-group-map", lambda m, b: (200, [
        {"id": 1, "ldap_group_dn": "cn=eng,ou=groups,dc=example,dc=org",
         "device_group": "eng", "priority": 10, "created_at": NOW}])),
    ("POST", r"/admin/ldap-group-map", lambda m, b: (201, {"id": 2, **b, "created_at": NOW})),
    ("DELETE", r"/admin/ldap-group-map/-?\d+", _no_content),
    ("GET", r"/admin/ldap-user-group-map", lambda m, b: (200, [
        {"id": 1, "ldap_group_dn": "cn=ops,dc=example,dc=org", "user_group": "ops",
         "created_at": NOW}])),
    ("POST", r"/admin/ldap-user-group-map", lambda m, b: (201, {"id": 2, **b, "created_at": NOW})),
    ("DELETE", r"/admin/ldap-user-group-map/-?\d+", _no_content),
    ("GET", r"/admin/audit-log", lambda m, b: (200, [
        {"id": 120, "created_at": NOW, "event_type": "admin.login", "actor": "u1",
         "actor_username": "alice", "message": "signed in", "source_ip": "127.0.0.1"},
        {"id": 119, "created_at": NOW - 5, "event_type": "device.enrolled", "actor": "d7",
         "target": "laptop", "message": "enrolled"}])),
    ("GET", r"/admin/device-login", lambda m, b: (200, {"expiry_days": 14})),
    ("PUT", r"/admin/device-login", lambda m, b: (200, {"expiry_days": b.get("expiry_days")})),
    ("POST", r"/admin/devices/[^/]+/require-sign-in", _no_content),
    ("GET", r"/admin/api-tokens", lambda m, b: (200, [_token_entry(5, "terraform")])),
    ("POST", r"/admin/api-tokens", lambda m, b: (201, _created_token(b))),
    ("DELETE", r"/admin/api-tokens/-?\d+", _no_content),
    ("POST", r"/admin/service-accounts", lambda m, b: (201, {
        "id": "sa-1", "name": b.get("name"), "role": b.get("role")})),
    ("GET", r"/admin/service-accounts/[^/]+/tokens", lambda m, b: (200, [
        _token_entry(6, "prometheus")])),
    ("POST", r"/admin/service-accounts/[^/]+/tokens", lambda m, b: (201, _created_token(b))),
    ("DELETE", r"/admin/service-accounts/[^/]+/tokens/-?\d+", _no_content),
    ("GET", r"/admin/me/mfa", lambda m, b: (200, {
        "available": True, "enabled": False, "recovery_codes_left": 0})),
    ("POST", r"/admin/me/mfa/setup", lambda m, b: (200, {
        "secret": "JBSWY3DPEHPK3PXP",
        "uri": "otpauth://totp/Tarnwick:alice?secret=JBSWY3DPEHPK3PXP&issuer=Tarnwick"})),
    ("POST", r"/admin/me/mfa/enable", lambda m, b: (200, {"recovery_codes": ["aaaa-1111",
                                                                             "bbbb-2222"]})),
    ("POST", r"/admin/me/mfa/disable", _no_content),
    ("POST", r"/admin/me/mfa/recovery-codes", lambda m, b: (200, {"recovery_codes": [
        "cccc-3333"]})),
    # mesh topology
    ("GET", r"/admin/devices", lambda m, b: (200, [
        {"id": "d1", "device_name": "laptop", "public_key_b64": "A" * 43 + "=",
         "tunnel_ip": "100.64.0.2", "last_seen_at": NOW, "principal_type": "human",
         "group_name": "eng", "created_at": NOW, "platform": "linux", "revoked": False,
         "approved": True, "owner_username": "alice"}])),
    ("PATCH", r"/admin/devices/[^/]+", _no_content),
    ("DELETE", r"/admin/devices/[^/]+", _no_content),
    ("GET", r"/admin/networks", lambda m, b: (200, [
        {"id": 1, "name": "office", "description": "HQ", "created_at": NOW}])),
    ("POST", r"/admin/networks", lambda m, b: (201, {"id": 2, **b, "created_at": NOW})),
    ("PATCH", r"/admin/networks/-?\d+", _no_content),
    ("DELETE", r"/admin/networks/-?\d+", _no_content),
    ("GET", r"/admin/resources", lambda m, b: (200, [
        {"id": 1, "network_id": 1, "network_name": "office", "name": "db",
         "address": "10.0.5.20", "created_at": NOW, "health_check_address": "10.0.5.20",
         "health_check_port": 5432, "is_domain": False, "resolved_addresses": []}])),
    ("POST", r"/admin/resources", lambda m, b: (201, {"id": 2})),
    ("PATCH", r"/admin/resources/-?\d+", _no_content),
    ("DELETE", r"/admin/resources/-?\d+", _no_content),
    ("GET", r"/admin/resource-routing-peers", lambda m, b: (200, [
        {"id": 1, "resource_id": 1, "resource_name": "db", "device_id": "d1",
         "device_name": "laptop", "is_active": True, "created_at": NOW, "priority": 100,
         "pinned": False, "online": True}])),
    ("POST", r"/admin/resource-routing-peers", lambda m, b: (201, {"id": 2})),
    ("POST", r"/admin/resource-routing-peers/-?\d+/activate", _no_content),
    ("PATCH", r"/admin/resource-routing-peers/-?\d+", _no_content),
    ("DELETE", r"/admin/resource-routing-peers/-?\d+", _no_content),
    ("GET", r"/admin/routes", lambda m, b: (200, [
        {"id": 1, "device_id": "d1", "device_name": "laptop", "cidr": "0.0.0.0/0",
         "is_exit_node": True, "created_at": NOW}])),
    ("POST", r"/admin/routes", lambda m, b: (201, {"id": 2})),
    ("PATCH", r"/admin/routes/-?\d+", _no_content),
    ("DELETE", r"/admin/routes/-?\d+", _no_content),
    ("GET", r"/admin/dns/records", lambda m, b: (200, [
        {"id": 1, "name": "db.corp", "address": "10.0.5.20", "created_at": NOW}])),
    ("GET", r"/admin/dns/nameservers", lambda m, b: (200, [
        {"id": 1, "name": "corp", "servers": ["10.0.0.53"], "match_domains": ["corp"],
         "groups": [], "enabled": True, "created_at": NOW}])),
    ("POST", r"/admin/dns/(records|nameservers)", lambda m, b: (201, {"id": 2})),
    ("PUT", r"/admin/dns/(records|nameservers)/-?\d+", _no_content),
    ("DELETE", r"/admin/dns/(records|nameservers)/-?\d+", _no_content),
    # access control and services
    ("GET", r"/admin/access-policies", lambda m, b: (200, [
        {"id": 1, "name": "Default", "enabled": True, "is_default": True, "direction": "both",
         "protocol": "all", "ports": [], "sources": ["default"],
         "destination_groups": ["default"], "destination_resources": [], "created_at": NOW,
         "unenforced_devices": [], "posture_checks": []}])),
    ("POST", r"/admin/access-policies", lambda m, b: (201, {"id": 2})),
    ("PUT", r"/admin/access-policies/-?\d+", lambda m, b: (200, {"id": 2})),
    ("PATCH", r"/admin/access-policies/-?\d+", _no_content),
    ("DELETE", r"/admin/access-policies/-?\d+", _no_content),
    ("GET", r"/admin/posture-checks", lambda m, b: (200, [
        {"id": 1, "name": "current client", "min_client_version": "0.18.0", "ranges": [],
         "os_rules": [{"os": "linux", "allowed": True}], "processes": [],
         "policies": [{"id": 1, "name": "Default"}], "failing_devices": [],
         "created_at": NOW}])),
    ("POST", r"/admin/posture-checks", lambda m, b: (201, {"id": 2})),
    ("PUT", r"/admin/posture-checks/-?\d+", lambda m, b: (200, {"id": 2})),
    ("DELETE", r"/admin/posture-checks/-?\d+", _no_content),
    ("GET", r"/admin/workload-services", lambda m, b: (200, [
        {"id": 1, "name": "db", "host_device_id": "d1", "host_device_name": "laptop",
         "port": 5432, "created_at": NOW, "grants": [
             {"id": 1, "service_id": 1, "source_group": "ci", "tools": []}]}])),
    ("POST", r"/admin/workload-services", lambda m, b: (201, {"id": 2})),
    ("DELETE", r"/admin/workload-services/-?\d+", _no_content),
    ("POST", r"/admin/workload-services/-?\d+/grants", lambda m, b: (201, {"id": 2})),
    ("DELETE", r"/admin/workload-grants/-?\d+", _no_content),
    ("GET", r"/admin/services", lambda m, b: (200, [
        {"id": 1, "name": "wiki", "slug": "wiki", "mode": "http", "resource_id": 1,
         "resource_name": "db", "resource_address": "10.0.5.20", "target_port": 80,
         "has_password": False, "auth_mode": "signin", "access_groups": ["ops"],
         "enabled": True, "created_at": NOW}])),
    ("POST", r"/admin/services", lambda m, b: (201, {"id": 2})),
    ("PATCH", r"/admin/services/-?\d+", _no_content),
    ("DELETE", r"/admin/services/-?\d+", _no_content),
    ("POST", r"/admin/services/-?\d+/host", _no_content),
    ("PUT", r"/admin/services/-?\d+/auth", _no_content),
    ("GET", r"/admin/services/-?\d+/ip-rules", lambda m, b: (200, [
        {"id": 1, "rule_type": "allow", "cidr": "203.0.113.0/24", "created_at": NOW}])),
    ("POST", r"/admin/services/-?\d+/ip-rules", lambda m, b: (201, {"id": 2})),
    ("DELETE", r"/admin/services/-?\d+/ip-rules/-?\d+", _no_content),
    ("GET", r"/admin/reverse-proxy-hosts", lambda m, b: (200, [
        {"id": 1, "device_id": "d1", "device_name": "laptop", "public_address": "203.0.113.7",
         "http_port": 19080, "l4_port": 19443, "enabled": True, "created_at": NOW}])),
    ("POST", r"/admin/reverse-proxy-hosts", lambda m, b: (201, {"id": 2})),
    ("PATCH", r"/admin/reverse-proxy-hosts/-?\d+", _no_content),
    ("DELETE", r"/admin/reverse-proxy-hosts/-?\d+", _no_content),
]
COMPILED = [(method, re.compile(pattern + r"\Z"), handler) for method, pattern, handler in ROUTES]

def _canned_list(path):
    for method, pattern, handler in COMPILED:
        if method == "GET" and pattern.match(path):
            return handler(None, {})[1]
    raise KeyError(path)


def _canned_devices():
    return _canned_list("/admin/devices")


def _named(entries, key_id, key_name, wanted):
    names = {e[key_id]: e for e in entries}
    return [names[i] for i in wanted if i in names]


def _policy(pid, b, kept):
    resources = _named(kept["resources"], "id", "name", b["destination_resource_ids"])
    checks = _named(_canned_list("/admin/posture-checks"), "id", "name", b["posture_check_ids"])
    return {"id": pid, "name": b["name"], "description": b.get("description"),
            "enabled": b["enabled"], "is_default": False, "direction": b["direction"],
            "protocol": b["protocol"], "ports": b["ports"], "sources": b["sources"],
            "destination_groups": b["destination_groups"],
            "destination_resources": [{k: r[k] for k in ("id", "name", "address", "network_id",
                                                         "network_name")} for r in resources],
            "created_at": NOW, "unenforced_devices": [],
            "posture_checks": [{"id": c["id"], "name": c["name"]} for c in checks]}


def _device_name(device_id, kept):
    devices = {d["id"]: d["device_name"] for d in kept["devices"]}
    return devices.get(device_id, device_id)


def _groups(devices):
    counts = {}
    for d in devices:
        counts[d["group_name"]] = counts.get(d["group_name"], 0) + 1
    return [{"group_name": name, "device_count": n} for name, n in counts.items()]


def _route(rid, b, kept):
    entry = {"id": rid, "device_id": b["device_id"],
             "device_name": _device_name(b["device_id"], kept), "cidr": b["cidr"],
             "is_exit_node": b["is_exit_node"], "created_at": NOW}
    if b.get("description") is not None:
        entry["description"] = b["description"]
    return entry


def _record(rid, b, _kept):
    return {"id": rid, "name": b["name"], "address": b["address"],
            "description": b.get("description"), "created_at": NOW}


def _nameserver(nid, b, _kept):
    return {"id": nid, "name": b["name"], "description": b.get("description"),
            "servers": b["servers"], "match_domains": b["match_domains"], "groups": b["groups"],
            "enabled": b["enabled"], "created_at": NOW}


def _find(entries, item_id):
    return next((e for e in entries if e["id"] == item_id), {})


def _network(nid, b, _kept):
    return {"id": nid, "name": b["name"], "description": b.get("description"), "created_at": NOW}


def _resource(rid, b, kept):
    check = b.get("health_check") or {}
    address = str(b["address"])
    return {"id": rid, "network_id": b["network_id"],
            "network_name": _find(kept["networks"], b["network_id"]).get("name", ""),
            "name": b["name"], "address": address, "description": b.get("description"),
            "created_at": NOW, "health_check_address": check.get("address"),
            "health_check_port": check.get("port"),
            "is_domain": re.fullmatch(r"[0-9a-fA-F.:/]+", address) is None,
            "resolved_addresses": []}


def _routing_peer(pid, b, kept):
    # The first routing peer of a resource is its active one.
    first = not any(p["resource_id"] == b["resource_id"] for p in kept["resource-routing-peers"])
    return {"id": pid, "resource_id": b["resource_id"],
            "resource_name": _find(kept["resources"], b["resource_id"]).get("name", ""),
            "device_id": b["device_id"], "device_name": _device_name(b["device_id"], kept),
            "is_active": first, "created_at": NOW}


def _proxy_host(hid, b, kept):
    return {"id": hid, "device_id": b["device_id"],
            "device_name": _device_name(b["device_id"], kept),
            "public_address": b["public_address"], "http_port": b["http_port"],
            "l4_port": b["l4_port"], "enabled": True, "created_at": NOW}


def _service(sid, b, kept):
    resource = _find(kept["resources"], b["resource_id"])
    return {"id": sid, "name": b["name"], "slug": b["slug"], "mode": b["mode"],
            "resource_id": b["resource_id"], "resource_name": resource.get("name", ""),
            "resource_address": resource.get("address", ""), "target_port": b["target_port"],
            "host_device_id": None, "host_device_name": None, "public_port": b.get("public_port"),
            "has_password": bool(b.get("password")),
            "auth_mode": "password" if b.get("password") else "none", "access_groups": [],
            "enabled": b["enabled"], "created_at": NOW}


# Kept lists: kind -> (keys a create or full update must carry, entry maker, update methods).
STORED = {
    "access-policies": (("name", "enabled", "direction", "protocol", "ports", "sources",
                         "destination_groups", "destination_resource_ids",
                         "posture_check_ids"), _policy, ("PUT",)),
    "routes": (("device_id", "cidr", "is_exit_node"), _route, ("PATCH",)),
    "dns/records": (("name", "address"), _record, ("PUT",)),
    "dns/nameservers": (("name", "servers", "match_domains", "groups", "enabled"), _nameserver,
                        ("PUT",)),
    "networks": (("name",), _network, ("PATCH",)),
    "resources": (("network_id", "name", "address"), _resource, ()),
    "resource-routing-peers": (("resource_id", "device_id"), _routing_peer, ()),
    "reverse-proxy-hosts": (("device_id", "public_address", "http_port", "l4_port"), _proxy_host,
                            ()),
    "services": (("name", "slug", "mode", "resource_id", "target_port", "enabled"), _service, ()),
}
STORED_PATH = re.compile(r"/admin/(access-policies|routes|dns/records|dns/nameservers|networks|"
                         r"resources|resource-routing-peers|reverse-proxy-hosts|services)"
                         r"(?:/(-?\d+))?\Z")
SERVICE_HOST_PATH = re.compile(r"/admin/services/(-?\d+)/host\Z")


class AdminServer:
    def __init__(self, *, host="127.0.0.1", port=0, control_host="127.0.0.1", control_port=0,
                 accounts=None, fixed_token=ADMIN_TOKEN, devices=None, on_change=None,
                 clock=None, ssl_files=None):
        """`accounts`: user name -> {"password", "mfa", "role"} (ACCOUNTS when None);
        `fixed_token`: a token that always works (None: only issued ones); `devices`: a
        callable giving the device list (the canned one, and the canned kept lists, when
        None); `on_change`: called with the kind of a kept list after each change to it;
        `clock`: the Unix time a created entry is dated (NOW, fixed, when None);
        `ssl_files`: (certificate chain, key) for TLS on the admin listener."""
        self.host, self.port = host, port
        self._ssl = None
        if ssl_files is not None:
            self._ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self._ssl.load_cert_chain(*ssl_files)
        self.control_host, self.control_port = control_host, control_port
        self.requests = []
        self._seq = itertools.count(1)
        self._conn_ids = {}
        self._protocols = []  # kept alive so that their ids are never reused
        self.scripts = {}
        self.closed = 0
        self.accounts = ACCOUNTS if accounts is None else accounts
        self.fixed_token = fixed_token
        self.tokens = {fixed_token} if fixed_token else set()
        self.devices = devices or _canned_devices
        self.on_change = on_change
        self.clock = clock or (lambda: NOW)
        self.pending_codes = {}  # code -> PKCE challenge
        self.oidc = {"error": None, "enabled": True, "name": "Example ID"}
        self._runners = []
        self._restore_stored()

    def _restore_stored(self):
        canned = self.devices is _canned_devices
        self.stored = {kind: _canned_list("/admin/" + kind)
                       if canned or kind == "access-policies" else [] for kind in STORED}
        self.stored["devices"] = self.devices()
        self._ids = itertools.count(100)

    @property
    def server_url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{'https' if self._ssl else 'http'}://{host}:{self.port}"

    def add_routes(self, app: web.Application) -> None:
        """The admin API and sign-in on another server's listener (the demo's coordination
        double), without the control API."""
        for path in ("/login", "/logout", "/oidc/info", "/oidc/exchange", "/admin/{tail:.*}"):
            app.router.add_route("*", path, self._handle)

    async def start(self) -> None:
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, self.host, self.port, ssl_context=self._ssl)
        await site.start()
        self.port = runner.addresses[0][1]
        control = web.Application()
        for method, path, handler in (
                ("GET", "/control/state", self._c_state),
                ("GET", "/control/requests", self._c_requests),
                ("POST", "/control/script", self._c_script),
                ("POST", "/control/clear", self._c_clear),
                ("POST", "/control/oidc", self._c_oidc)):
            control.router.add_route(method, path, _json_endpoint(handler))
        control_runner = web.AppRunner(control, access_log=None)
        await control_runner.setup()
        await web.TCPSite(control_runner, self.control_host, self.control_port).start()
        self.control_port = control_runner.addresses[0][1]
        self._runners = [runner, control_runner]

    async def close(self) -> None:
        for runner in self._runners:
            await runner.cleanup()

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, *exc):
        await self.close()

    # --- the admin API ---------------------------------------------------------------------

    def _conn_id(self, request: web.Request) -> int:
        proto = request.protocol
        if id(proto) not in self._conn_ids:
            self._protocols.append(proto)
            self._conn_ids[id(proto)] = len(self._conn_ids) + 1
        return self._conn_ids[id(proto)]

    def _next_script(self, method: str, path: str):
        for key in ((method, path), (None, None)):
            queue = self.scripts.get(key)
            if queue:
                return queue.pop(0)
        return None

    async def _handle(self, request: web.Request):
        raw = await request.read()
        target = request.raw_path
        self.requests.append({
            "seq": next(self._seq), "conn": self._conn_id(request), "method": request.method,
            "target": target,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                        for k, v in request.raw_headers],
            "body": raw.decode("utf-8", errors="replace"),
        })
        path = target.split("?", 1)[0]
        self.stored["devices"] = self.devices()
        script = self._next_script(request.method, path)
        if script is not None:
            return await self._scripted(request, script)
        status, value, extra = self._canned(request, path, raw)
        if value is None:
            return web.Response(status=status, headers=extra)
        if isinstance(value, str):
            return web.Response(status=status, text=value, headers=extra)
        return web.Response(status=status, body=json.dumps(value).encode(),
                            content_type="application/json", headers=extra)

    async def _scripted(self, request: web.Request, s: dict):
        if s.get("delay"):
            await asyncio.sleep(float(s["delay"]))
        status = int(s.get("status", 200))
        if "json" in s:
            body = json.dumps(s["json"], separators=(",", ":")).encode()
            content_type = s.get("content_type", "application/json")
        else:
            body = s.get("body", "").encode("latin-1" if "latin-1" in s.get("content_type", "")
                                             else "utf-8")
            content_type = s.get("content_type", "text/plain; charset=utf-8")
        headers = {"Content-Type": content_type, **s.get("headers", {})}
        if s.get("reset") == "before":
            _reset(request)
            return web.Response(status=500)
        if s.get("reset") == "body":
            headers["Content-Length"] = str(len(body) + 1000)
            resp = web.StreamResponse(status=status, headers=headers)
            await resp.prepare(request)
            await resp.write(body[: max(1, len(body) // 2)])
            await asyncio.sleep(0.05)
            _reset(request)
            return resp
        if s.get("close") == "after":
            headers["Content-Length"] = str(len(body))
            resp = web.StreamResponse(status=status, headers=headers)
            await resp.prepare(request)
            await resp.write(body)
            await resp.write_eof()
            sock = request.transport.get_extra_info("socket") if request.transport else None
            if sock is not None:
                sock.shutdown(socket.SHUT_RDWR)
            self.closed += 1
            return resp
        return web.Response(status=status, body=body, headers=headers)

    def _canned(self, request: web.Request, path: str, raw: bytes):
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return 400, "bad json", {}
        if not isinstance(body, dict):
            body = {}
        if path == "/login" and request.method == "POST":
            return self._login(body)
        if path == "/logout" and request.method == "POST":
            token = _bearer(request)
            if token not in self.tokens:
                return 401, {"error": "unauthorized"}, {}
            self.tokens.discard(token)
            if self.fixed_token:
                self.tokens.add(self.fixed_token)
            return 204, None, {}
        if path == "/oidc/info" and request.method == "GET":
            info = {"enabled": self.oidc["enabled"]}
            if self.oidc["name"] is not None:
                info["name"] = self.oidc["name"]
            return 200, info, {}
        if path == "/oidc/start" and request.method == "GET":
            return self._oidc_start(request)
        if path == "/oidc/exchange" and request.method == "POST":
            return self._oidc_exchange(body)
        if path.startswith("/admin/") and _bearer(request) not in self.tokens:
            return 401, {"error": "unauthorized"}, {}
        if request.method == "GET" and path == "/admin/devices":
            return 200, self.stored["devices"], {}
        if request.method == "GET" and path == "/admin/groups":
            return 200, _groups(self.stored["devices"]), {}
        kept = STORED_PATH.match(path)
        if kept:
            answer = self._stored(request.method, kept.group(1), kept.group(2), body)
            if answer is not None:
                if request.method != "GET" and self.on_change is not None:
                    self.on_change(kept.group(1))
                return (*answer, {})
        host = SERVICE_HOST_PATH.match(path)
        service = host and _find(self.stored["services"], int(host.group(1)))
        if request.method == "POST" and service:
            # No host id (an empty body) unassigns.
            device_id = body.get("host_device_id")
            service["host_device_id"] = device_id
            service["host_device_name"] = (_device_name(device_id, self.stored) if device_id
                                           else None)
            return 204, None, {}
        for method, pattern, handler in COMPILED:
            if method == request.method and pattern.match(path):
                status, value = handler(None, body)
                return status, value, {}
        return 404, "not found", {}

    def _stored(self, method, kind, item, body):
        """A kept list's answer, or None to fall through to the canned table."""
        required, make, update_methods = STORED[kind]
        entries = self.stored[kind]
        if item is None:
            if method == "GET":
                return 200, entries
            if method != "POST":
                return None
            if any(k not in body for k in required):
                return None
            new_id = next(self._ids)
            entries.append({**make(new_id, body, self.stored), "created_at": self.clock()})
            return 201, {"id": new_id}
        index = next((i for i, e in enumerate(entries) if e["id"] == int(item)), None)
        if index is None:
            return None
        if method == "DELETE":
            del entries[index]
            return 204, None
        if kind == "access-policies" and method == "PATCH":
            if not isinstance(body.get("enabled"), bool):
                return None
            entries[index]["enabled"] = body["enabled"]
            return 204, None
        if method in update_methods:
            if any(k not in body for k in required):
                return None
            updated = make(int(item), body, self.stored)
            updated["created_at"] = entries[index]["created_at"]
            entries[index] = updated
            return (200, {"id": int(item)}) if kind == "access-policies" else (204, None)
        return None

    def _login(self, body):
        account = self.accounts.get(body.get("username"))
        password = body.get("password")
        if account is None or not isinstance(password, str) or not hmac.compare_digest(
                password.encode(), account["password"].encode()):
            return 401, {"error": "invalid_credentials"}, {}
        if account["mfa"] is not None:
            if "code" not in body:
                return 401, {"error": "mfa_required"}, {}
            if body["code"] != account["mfa"]:
                return 401, {"error": "invalid_code"}, {}
        token = f"tok-{body['username']}-{secrets.token_hex(12)}"
        self.tokens.add(token)
        return 200, {"token": token, "expires_at": NOW + 3600, "role": account["role"]}, {}

    def _oidc_start(self, request: web.Request):
        q = request.query
        port, challenge, state = q.get("port"), q.get("code_challenge"), q.get("app_state")
        if q.get("purpose") != "app" or not port or not challenge or not state:
            return 400, "bad sign-in start", {}
        if self.oidc["error"]:
            query = urllib.parse.urlencode({"state": state, "error": self.oidc["error"]})
        else:
            code = base64.urlsafe_b64encode(os.urandom(12)).decode().rstrip("=")
            self.pending_codes[code] = challenge
            query = urllib.parse.urlencode({"state": state, "code": code})
        return 302, None, {"Location": f"http://127.0.0.1:{int(port)}/callback?{query}"}

    def _oidc_exchange(self, body):
        challenge = self.pending_codes.pop(body.get("code"), None)
        verifier = body.get("code_verifier", "")
        digest = hashlib.sha256(verifier.encode()).digest()
        if challenge is None or base64.urlsafe_b64encode(digest).decode().rstrip("=") != challenge:
            return 401, {"error": "invalid_grant"}, {}
        token = f"tok-sso-{secrets.token_hex(12)}"
        self.tokens.add(token)
        return 200, {"token": token, "expires_at": NOW + 3600, "role": "admin",
                     "username": "alice"}, {}

    # --- control API -----------------------------------------------------------------------

    async def _c_state(self, q, body):
        return {"requests": len(self.requests), "connections": len(self._conn_ids),
                "closed": self.closed}

    async def _c_requests(self, q, body):
        after = int(q.get("after", "0"))
        return {"requests": [r for r in self.requests if r["seq"] > after]}

    async def _c_script(self, q, body):
        responses = body.get("responses")
        if not isinstance(responses, list) or not all(isinstance(r, dict) for r in responses):
            raise ControlError(400, "responses must be a list of objects")
        key = (body.get("method"), body.get("path"))
        if (key[0] is None) != (key[1] is None):
            raise ControlError(400, "method and path go together")
        self.scripts.setdefault(key, []).extend(responses)
        return {"ok": True}

    async def _c_clear(self, q, body):
        self.requests.clear()
        self.scripts.clear()
        self._restore_stored()
        return {"ok": True}

    async def _c_oidc(self, q, body):
        for key in ("error", "enabled", "name"):
            if key in body:
                self.oidc[key] = body[key]
        return {"ok": True}


def _bearer(request: web.Request):
    header = request.headers.get("Authorization", "")
    return header[len("Bearer "):] if header.startswith("Bearer ") else None


def _reset(request: web.Request) -> None:
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        # A zero linger time turns the close into a TCP reset.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


async def _main(args) -> None:
    logging.getLogger("aiohttp").setLevel(logging.CRITICAL)
    if bool(args.cert) != bool(args.key):
        raise SystemExit("--cert and --key go together")
    server = AdminServer(host=args.host, port=args.port, control_host=args.control_host,
                         control_port=args.control_port,
                         ssl_files=(args.cert, args.key) if args.cert else None)
    await serve_until_stopped(
        server,
        lambda: {"host": server.host, "port": server.port, "control_port": server.control_port,
                 "server_url": server.server_url},
        args.exit_on_stdin_eof)


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description="test admin API server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-host", default="127.0.0.1")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--cert", help="server certificate chain (PEM) for TLS")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    args = p.parse_args(argv)
    check_bind_address(args.host)
    check_bind_address(args.control_host)
    asyncio.run(_main(args))


if __name__ == "__main__":
    main()
