"""Builders of well-formed coordination pushes, as the server writes them on the control channel.

Each push builder returns a dict; `encode` turns it into the compact JSON text of one frame.
Record builders (peer, port_rule, ...) return dicts to put inside a push. Optional fields that
are not given are written as null and lists as [], so every push carries every field.

    encode(revoked())                 -> '{"type":"revoked"}'
    build("server_info", server_version="0.19.0")
"""

import json


def encode(push) -> str:
    return json.dumps(push, separators=(",", ":"), ensure_ascii=False)


def _push(kind: str, **fields) -> dict:
    return {"type": kind, **fields}


def _list(value) -> list:
    return list(value) if value is not None else []


# --- peer list ---------------------------------------------------------------------------------

def port_rule(protocol="all", port_start=None, port_end=None) -> dict:
    return {"protocol": protocol, "port_start": port_start, "port_end": port_end}


def advertised_route(cidr, is_exit_node=False) -> dict:
    return {"cidr": cidr, "is_exit_node": is_exit_node}


def resource_route(resource_id, resource_name, cidr, port_rules=None) -> dict:
    return {"resource_id": resource_id, "resource_name": resource_name, "cidr": cidr,
            "port_rules": _list(port_rules)}


def resource_grant(resource_id, cidr, port_rules=None) -> dict:
    return {"resource_id": resource_id, "cidr": cidr, "port_rules": _list(port_rules)}


def peer(public_key_b64, device_name, tunnel_ip, *, tunnel_ip_v6=None, lan_endpoint=None,
         public_endpoint=None, port_rules=None, advertised_routes=None, resource_routes=None,
         resource_grants=None, inbound_replies_only=False, os=None) -> dict:
    return {
        "public_key_b64": public_key_b64,
        "device_name": device_name,
        "tunnel_ip": tunnel_ip,
        "tunnel_ip_v6": tunnel_ip_v6,
        "lan_endpoint": lan_endpoint,
        "public_endpoint": public_endpoint,
        "port_rules": _list(port_rules),
        "advertised_routes": _list(advertised_routes),
        "resource_routes": _list(resource_routes),
        "resource_grants": resource_grants,
        "inbound_replies_only": inbound_replies_only,
        "os": os,
    }


def peer_list(peers, login_expires_at=None) -> dict:
    return _push("peer_list", peers=_list(peers), login_expires_at=login_expires_at)


# --- the smaller pushes ------------------------------------------------------------------------

def revoked() -> dict:
    return _push("revoked")


def signal(from_public_key_b64, payload) -> dict:
    return _push("signal", from_public_key_b64=from_public_key_b64, payload=payload)


def relay_info(url, token_hex="00" * 32, expires_at=0) -> dict:
    return _push("relay_info", url=url, token_hex=token_hex, expires_at=expires_at)


def server_info(server_version, attestation_key_b64=None) -> dict:
    return _push("server_info", server_version=server_version,
                 attestation_key_b64=attestation_key_b64)


def posture_query(process_paths=None) -> dict:
    return _push("posture_query", process_paths=_list(process_paths))


def dns_record(name, address) -> dict:
    return {"name": name, "address": address}


def nameserver(servers=None, domains=None) -> dict:
    return {"servers": _list(servers), "domains": _list(domains)}


def dns_config(records=None, nameservers=None) -> dict:
    return _push("dns_config", records=_list(records), nameservers=_list(nameservers))


def check(resource_id, address, port=None) -> dict:
    return {"resource_id": resource_id, "address": address, "port": port}


def resource_health_checks(checks=None) -> dict:
    return _push("resource_health_checks", checks=_list(checks))


def resource_name(resource_id, name) -> dict:
    return {"resource_id": resource_id, "name": name}


def resource_names(names=None) -> dict:
    return _push("resource_names", names=_list(names))


# --- hosted services ---------------------------------------------------------------------------

def ip_rule(rule_type, cidr) -> dict:
    return {"rule_type": rule_type, "cidr": cidr}


def hosted_service(id, name, slug, mode, resource_address, target_port, *, public_port=None,
                   password_hash=None, auth_mode="none", ip_rules=None) -> dict:
    return {"id": id, "name": name, "slug": slug, "mode": mode,
            "resource_address": resource_address, "target_port": target_port,
            "public_port": public_port, "password_hash": password_hash, "auth_mode": auth_mode,
            "ip_rules": _list(ip_rules)}


def door(sign_in_url, public_key_b64, sign_out_url=None) -> dict:
    return {"sign_in_url": sign_in_url, "public_key_b64": public_key_b64,
            "sign_out_url": sign_out_url}


def hosted_services(services=None, gateway_secret="", http_port=0, l4_port=0,
                    listen_address=None, door=None) -> dict:  # noqa: A002 - the field's name
    return _push("hosted_services", services=_list(services), gateway_secret=gateway_secret,
                 http_port=http_port, l4_port=l4_port, listen_address=listen_address, door=door)


PUSH_BUILDERS = {
    "peer_list": peer_list,
    "revoked": revoked,
    "signal": signal,
    "relay_info": relay_info,
    "server_info": server_info,
    "hosted_services": hosted_services,
    "posture_query": posture_query,
    "dns_config": dns_config,
    "resource_health_checks": resource_health_checks,
    "resource_names": resource_names,
}


def build(kind: str, **fields) -> dict:
    """The push of `kind` from keyword fields; nested records are passed as ready dicts."""
    try:
        builder = PUSH_BUILDERS[kind]
    except KeyError:
        raise ValueError(f"no push kind {kind!r}") from None
    return builder(**fields)
