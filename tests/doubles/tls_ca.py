"""A throw-away certificate authority and server certificate for tests, made with the openssl CLI.

    make_test_ca(directory, names=("localhost", "127.0.0.1")) -> TestCa

writes into `directory`:
    ca.pem      the CA certificate; point SSL_CERT_FILE at it so a client trusts the server
    ca.key      the CA key
    server.pem  the server certificate, signed by the CA, with every name as a subjectAltName
                (IP entries for address texts, DNS entries otherwise)
    server.key  the server key

From a shell:  /usr/bin/python3 tls_ca.py DIR [NAME ...]   prints the paths as one JSON line.
The keys are P-256 and the certificates expire after two days: nothing here outlives a test run.
"""

import ipaddress
import json
import os
import subprocess
import sys
from dataclasses import asdict, dataclass

DEFAULT_NAMES = ("localhost", "127.0.0.1", "::1")


@dataclass(frozen=True)
class TestCa:
    ca_cert: str
    ca_key: str
    cert: str
    key: str


def _san_entry(name: str) -> str:
    try:
        return "IP:" + str(ipaddress.ip_address(name))
    except ValueError:
        return "DNS:" + name


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_test_ca(directory: str, names=DEFAULT_NAMES) -> TestCa:
    os.makedirs(directory, exist_ok=True)
    names = list(dict.fromkeys(names))  # keep order, drop repeats
    if not names:
        raise ValueError("a server certificate needs at least one name")
    path = lambda leaf: os.path.join(directory, leaf)  # noqa: E731
    ca = TestCa(ca_cert=path("ca.pem"), ca_key=path("ca.key"), cert=path("server.pem"),
                key=path("server.key"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", ca.ca_key, "-out", ca.ca_cert, "-days", "2",
             "-subj", "/CN=Tarnwick test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = path("server.csr")
    _openssl("req", "-new", *ec, "-keyout", ca.key, "-out", csr, "-subj", "/CN=" + names[0])
    ext = path("server.ext")
    with open(ext, "w", encoding="utf-8") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(_san_entry(n) for n in names) + "\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca.ca_key,
             "-CAcreateserial", "-out", ca.cert, "-days", "2", "-extfile", ext)
    os.remove(csr)
    os.remove(ext)
    for secret in (ca.ca_key, ca.key):
        os.chmod(secret, 0o600)
    return ca


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: tls_ca.py DIR [NAME ...]")
    made = make_test_ca(sys.argv[1], sys.argv[2:] or DEFAULT_NAMES)
    print(json.dumps(asdict(made)), flush=True)
